// Checks on port calls that show, on failure, the last error as Windows
// names it: the code in decimal and hex with the system's text for it.
//
//     EXPECT_PORT_OK(PortSetFileTime(file, &time));
//     ASSERT_PORT_OK(PortCreateProcess(command, nullptr, &startup, &child));
//
// The argument is the call itself (its result taken as a bool); the last
// error is read straight after it.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "port/gport.h"
#include "test_text.h"

// "error 32 (0x00000020): The process cannot access the file ..."
inline std::string PortErrorDescription(DWORD code)
{
    char number[48];
    snprintf(number, sizeof number, "error %lu (0x%08lX): ", (unsigned long)code, (unsigned long)code);
    return number + ErrorText(code);
}

inline ::testing::AssertionResult PortCallSucceeded(const char* call, bool succeeded)
{
    const DWORD code = PortGetLastError();
    if (succeeded)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << call << " failed with " << PortErrorDescription(code);
}

// The gtest form "if (result) ; else fail" keeps a following else bound to
// the caller's own if.
#define EXPECT_PORT_OK(call)                                                                               \
    switch (0)                                                                                             \
    case 0:                                                                                                \
    default:                                                                                               \
        if (const ::testing::AssertionResult port_ok_ = PortCallSucceeded(#call, static_cast<bool>(call))) \
            ;                                                                                              \
        else                                                                                               \
            ADD_FAILURE() << port_ok_.message()
#define ASSERT_PORT_OK(call)                                                                               \
    switch (0)                                                                                             \
    case 0:                                                                                                \
    default:                                                                                               \
        if (const ::testing::AssertionResult port_ok_ = PortCallSucceeded(#call, static_cast<bool>(call))) \
            ;                                                                                              \
        else                                                                                               \
            FAIL() << port_ok_.message()
