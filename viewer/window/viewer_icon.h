// The viewer's icon (window and About box), drawn at run time: a page with log lines.
#pragma once

#include <QIcon>

QIcon ViewerIcon();
