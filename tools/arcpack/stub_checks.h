// The stub's own checks of the tables, made at build time so that
// arcpack refuses what the installer would refuse, in its words.
#pragma once

#include <string>

#include "payload_writer.h"

// The stub's refusal of a tree, in its own words: its Internal error
// number and text, and where.
std::string StubRefusal(int number, const std::string& where);

// The stub's checks of the tables (counts, caps, path limits, names that
// are one file on the target), made with the stub's own code on the tables
// as they will be, members aside.
bool CheckTablesAsTheStub(const PACK_TREE& tree, const std::string& directoryTable, bool windowsRules,
                          std::string* error);
