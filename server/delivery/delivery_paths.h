// Where delivery puts a message: the mailbox folder and alias file of a local recipient,
// the message copy in a mailbox, and the two files of a queue entry. Every path is a host
// path below the root: the folder setting turned into one (platform::ConfiguredPath), then
// names joined with "/". Thread safe.
#pragma once

#include <string>

#include "server/accounts/home_path.h"

// The local part of an address: its text up to the last "@" within its first
// kMaxLocalPart characters; an address without "@" there is its own local part. False (out emptied)
// when the result is empty, ".", "..", or holds a "\" or "/" (it would leave the home
// folder).
bool LocalPartOf(const char* address, std::string& out);

// The last component of a path (after its last "\" or "/"), pointing into `path`; the
// whole text when it has no separator. Null for a null path.
const char* MessageFileName(const char* path);

// Each returns false (out emptied) when the folder is null or not usable, an address has
// no usable local part, or a name is empty. The folder is a setting such as
// "\tolvane\local\".
//
// The mailbox folder of a recipient, or its alias file when a file: MailboxHostPath.
bool MailboxPath(const char* homeFolder, const char* address, std::string& out);
// The recipient's mailbox folder + "/" + fileName: a recipient's copy of a message.
bool MailboxCopyPath(const char* homeFolder, const char* address, const char* fileName,
                     std::string& out);
// mailboxFolder (a MailboxPath) + "/" + fileName: a message file in that mailbox. False
// when the folder is null or empty or the name is empty.
bool MailboxFilePath(const char* mailboxFolder, const char* fileName, std::string& out);
// queueFolder + fileName: the queued copy of a message for remote recipients.
bool QueueCopyPath(const char* queueFolder, const char* fileName, std::string& out);
// queueFolder + "index/" + fileName: the recipient index of that queued copy.
bool QueueIndexPath(const char* queueFolder, const char* fileName, std::string& out);
