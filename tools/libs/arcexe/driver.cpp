#include "driver.h"
int ArcexeMain() { return 0; }
