// Keeps a test program that reads or writes the registry out of the
// machine's own settings when it is run by hand, without the variable
// ctest sets: the file store then lives in a folder of the program's own
// below the temporary folder.  Programs whose globals read the registry
// before main build their guard first (init_priority).
#pragma once

#include <stdlib.h>

#include <string>

#include "port/gport.h"
#include "port/gport_registry.h"

struct REGISTRY_HOME_GUARD {
    explicit REGISTRY_HOME_GUARD(const char* program)
    {
        char value[4096];
        if (PortGetEnvironmentVariable(PORT_REGISTRY_HOME_VARIABLE, value, sizeof value))
            return;
        char temp[MAX_PATH + 1];
        if (!PortGetTempPath(temp, sizeof temp))
            return;
        const std::string home = std::string(temp) + "arcexe-" + program + "-registry";
#if defined(_WIN32)
        SetEnvironmentVariableA(PORT_REGISTRY_HOME_VARIABLE, home.c_str());
#else
        setenv(PORT_REGISTRY_HOME_VARIABLE, home.c_str(), 1);
#endif
    }
};
