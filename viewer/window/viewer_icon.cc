/*
 * Paints the same small picture at three sizes, scaling its measures from the pixmap size; QPixmap
 * needs the GUI application to exist first.
 */
#include "viewer/window/viewer_icon.h"

#include <QPainter>
#include <QPixmap>

QIcon ViewerIcon() {
    QIcon icon;
    for (int size : {16, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal margin = size / 8.0;
        // At size 32 the margin is 4, so the page starts at (4, 2) and is 24 wide and 28 high.
        const QRectF page(margin, margin / 2, size - 2 * margin, size - margin);
        painter.setPen(QPen(QColor(40, 60, 110), qMax(1.0, size / 24.0)));
        painter.setBrush(Qt::white);
        painter.drawRect(page);
        const QColor lineColours[] = {QColor(200, 40, 40), QColor(40, 120, 40), QColor(40, 60, 110),
                                      QColor(40, 60, 110)};
        for (int i = 0; i < 4; ++i) {
            painter.setPen(QPen(lineColours[i], qMax(1.0, size / 16.0)));
            const qreal y = page.top() + page.height() * (i + 1) / 5.0;
            // Odd lines stop one margin earlier, giving a ragged right edge.
            painter.drawLine(QPointF(page.left() + margin, y),
                             QPointF(page.right() - margin * (i % 2 ? 2 : 1), y));
        }
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
