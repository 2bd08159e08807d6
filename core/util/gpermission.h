// GPERMISSION: what a token says about administrator rights.
//
// On Linux there are no tokens: the process token stands for the process's
// credentials, and effective uid 0 is an administrator whose group is
// enabled and who is elevated; every other uid has user permissions.
#pragma once

// Whether the token holds the local Administrators group, whether that
// group is enabled (and not for deny only), and whether the process runs
// elevated (Vista and later: the full or default elevation type; before
// Vista whenever the first two hold).  Each pointer may be null.  For the
// process token (PlatformGetProcessToken) the answer is traced once and
// cached.
void GetAdminPermissions(void* token, bool* isAdministrator, bool* administratorGroupEnabled, bool* elevated);
