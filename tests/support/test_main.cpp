// The main of every unit test program: a child mode when the environment
// names one (child_process.h), the tests otherwise.
#include <gtest/gtest.h>

#include "child_process.h"

int main(int argc, char** argv)
{
    int code = 0;
    if (RunChildModeIfAsked(argc, argv, &code))
        return code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
