// GPERMISSION: administrator status of a token, cached for the process
// token.
#include "gpermission.h"

#include "debug.h"
#include "gosver.h"
#include "platform.h"
#include "port/gport.h"
#include "port/gport_platform.h"
#include "rf.h"

namespace {

const char PERMISSION_MODULE[] = "GPERMISSION";

bool g_cacheValid = false;
bool g_cachedAdministrator = false;
bool g_cachedEnabled = false;
bool g_cachedElevated = false;

void Report(const char* call) { G_FUNCTION_FAILED(PERMISSION_MODULE, call); }

void Store(bool* target, bool value)
{
    if (target)
        *target = value;
}

}  // namespace

// Any of the three out pointers may be null. Results for the process token are read once and then
// served from the cache; other tokens are read on every call. Each output starts false, so a
// failed group read leaves all three false.
void GetAdminPermissions(void* token, bool* isAdministrator, bool* administratorGroupEnabled, bool* elevated)
{
    RF rf("GetAdminPermissions");
    const bool processToken = token && token == PlatformGetProcessToken();
    if (processToken && g_cacheValid) {
        Store(isAdministrator, g_cachedAdministrator);
        Store(administratorGroupEnabled, g_cachedEnabled);
        Store(elevated, g_cachedElevated);
        return;
    }
    if (processToken)
        g_cacheValid = true;  // its values are stored at the end
    bool administrator = false, enabled = false, isElevated = false;
    Store(isAdministrator, false);
    Store(administratorGroupEnabled, false);
    Store(elevated, false);

    DWORD count = 0;
    const char* failedCall = "GetTokenInformation()";
    PORT_TOKEN_GROUP* groups = PortReadTokenGroups(HANDLE(token), &count, &failedCall);
    if (!groups) {
        Report(failedCall);
        return;
    }
    // Only the first group marked as administrators counts. A deny-only or disabled membership
    // sets administrator but leaves enabled false.
    for (DWORD i = 0; i < count; ++i) {
        if (!groups[i].administrators)
            continue;
        administrator = true;
        enabled = (groups[i].attributes & PORT_GROUP_ENABLED) && !(groups[i].attributes & PORT_GROUP_USE_FOR_DENY_ONLY);
        break;
    }
    PortFreeTokenGroups(groups);

    if (administrator && enabled) {
        // Before Vista, an enabled administrator is taken as elevated. From Vista on, only the
        // limited elevation type counts as not elevated, and a failed query is treated as the
        // default type, so it counts as elevated.
        if (IsVistaOrLater()) {
            DWORD type = PORT_ELEVATION_DEFAULT;
            if (!PortTokenElevationType(HANDLE(token), &type)) {
                Report("GetTokenInformation()");
                type = PORT_ELEVATION_DEFAULT;
            }
            isElevated = type != PORT_ELEVATION_LIMITED;
        } else
            isElevated = true;
    }
    Store(isAdministrator, administrator);
    Store(administratorGroupEnabled, enabled);
    Store(elevated, isElevated);
    // Only the process token is traced and cached, which gives one trace line per process.
    if (processToken) {
        const char* text = administrator && enabled && isElevated ? "Running with full admin permissions"
                           : administrator                        ? "Running with restricted admin permissions"
                                                                  : "Running with user permissions";
        DebugTrace(__FILE__, __LINE__, PERMISSION_MODULE, text);
        g_cachedAdministrator = administrator;
        g_cachedEnabled = enabled;
        g_cachedElevated = isElevated;
    }
}
