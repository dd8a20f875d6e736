/*
 * Defines the one pointer all file-call wrappers share.
 */
#include "world/DatabaseFiles.h"

// Constant-initialized, so even static constructors see null.
DatabaseFileCalls* DatabaseFiles::replacement_for_testing = nullptr;
