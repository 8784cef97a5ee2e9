// The per-user mailbox lock of the POP3 service: an empty file "<folder><user>.lock" whose
// existence keeps a second session of the same user out. The name is made from the user
// name with A-Z folded to a-z, so every letter-case variant of a user meets the same file
// and the exclusive creation decides between them even when they log in at the same moment.
// Thread safe (the file system orders the creations).
#pragma once

// Creates the lock file of `user` in `lockFolder` (system form, ending in a separator).
// True when this call created it; false when it exists already, cannot be created (folder
// missing, storage full), the user name holds a separator, or the path would exceed
// platform::kMaxSystemPath characters.
bool LockMailbox(const char* lockFolder, const char* user);

// Deletes the lock file of `user` if it exists. Failures are ignored.
void UnlockMailbox(const char* lockFolder, const char* user);
