// The self-extracting installer stub.
#include "driver.h"
#include "gstartup.h"

int main()
{
    // The library's start-up globals (the FastLoopback read among them)
    // were built before main; referring to them keeps them in the program.
    GStartupGlobalsLinked();
    return ArcexeMain();
}
