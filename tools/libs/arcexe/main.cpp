// The self-extracting installer stub.
#include "driver.h"

int main()
{
    return ArcexeMain();
}
