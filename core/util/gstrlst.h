// String lists and argument lists, both intrusive lists (gstlist.h) that
// own their nodes.
//
// STRING_LIST: an ordered list of texts with the splitters the library cuts
// text with (command lines, registry paths, comma lists, lines).
// GARG_LIST: the program's arguments, built from the process command line,
// with switch look-up ("/Dest=x", "-dest=x", "/Destx") and "@" response
// files whose lines become switches.
#pragma once

#include <stdint.h>

#include "gstlist.h"
#include "gstring.h"

// One text and a value the caller keeps with it.  Nodes order by text (the
// case mode of this node's text decides), so AddSort and Sort without a
// compare function order a string list alphabetically.
class STRING_NODE : public GNODE {
public:
    STRING_NODE() : m_data(0) {}
    explicit STRING_NODE(const GSTRING& text, uint32_t data = 0) : m_text(text), m_data(data) {}

    bool IsLessOrEqual(GNODE* other) override;
    bool IsGreaterOrEqual(GNODE* other) override;

    GSTRING m_text;
    uint32_t m_data;
};

class STRING_LIST : public GLNKLIST, public GSTRING_CAPTURES {
public:
    // A wildcard match's capture: appended as Add does.
    void Capture(const GSTRING& piece) override { Add(piece); }

    // A new node with a copy of the text, appended; null when it cannot be
    // allocated.
    STRING_NODE* Add(const GSTRING& text, uint32_t data = 0);
    STRING_NODE* Add(const char* text, uint32_t data = 0) { return Add(GSTRING(text), data); }

    // The text of the node at index.  An index outside the list (reported
    // by GetAt) or a node that is no STRING_NODE gives an empty scratch
    // string of the calling thread, never a dangling reference.
    GSTRING& GetString(int index);

    // Appends the words of text (the list is not cleared).  Not quoted: cut
    // at every space, empty pieces dropped, tabs ordinary.  Quoted: blanks
    // outside double quotes separate words, a quoted part joins the word
    // before it and a closing quote ends the word (even an empty one); \"
    // is a literal quote; with escapes also \\, \n, \r and \t.
    void Split(const GSTRING& text, bool quoted, bool escapes);

    // General splitter.  Outside quotes a character of separators is a
    // split point and one of drop is left out; with quotes, " or ' starts a
    // quoted part in which nothing splits or drops, up to the same quote
    // character (dropped when listed in drop).  A split point starts the
    // next token (separatorStartsToken) or ends the current one.  Empty
    // tokens are kept only with keepEmpty.
    void Tokenize(const GSTRING& text, const char* drop, const char* separators, bool separatorStartsToken, bool quotes,
                  bool clearFirst, bool keepEmpty);

    // Cuts at every separator; every piece is added, empty ones too, except
    // an empty last piece after a final separator unless keepTrailingEmpty.
    // With a line feed as the separator carriage returns are dropped.
    void SplitLines(const GSTRING& text, char separator, bool trim, bool keepTrailingEmpty, bool clearFirst);
};

// One argument.  m_valueOffset is the length of the switch part matched by
// the last successful IsSwitch, so Value follows the look-up that chose the
// argument.
class GARG : public GNODE {
public:
    GARG() : m_valueOffset(0), m_valid(false) {}
    explicit GARG(const GSTRING& text) : m_valueOffset(0), m_valid(true), m_text(text) {}

    bool IsValid() const { return m_valid; }
    void SetText(const GSTRING& text);
    const GSTRING& GetText() const { return m_text; }

    // Empty name: true for a plain argument (not starting with - or /).
    // Otherwise true when the text is - or / followed by the name, compared
    // without regard to case over the name's length.
    bool IsSwitch(const GSTRING& name);
    // The text after the matched switch without one leading '='; the
    // default when the argument is not valid.
    GSTRING Value(const GSTRING& defaultText = GSTRING()) const;

private:
    friend class GARG_LIST;

    int32_t m_valueOffset;
    bool m_valid;
    GSTRING m_text;
};

// The lines of a response file appended to lines; false (reported by the
// reader) when the file cannot be opened.  A function of the files family,
// defined with the line reader (gfm.cpp), so that the lists include nothing
// of the files.
bool GLoadTextLines(const GSTRING& path, STRING_LIST& lines);

class GARG_LIST : public GSTLIST {
public:
    // From the process command line (program path first).
    GARG_LIST();
    explicit GARG_LIST(const char* commandLine);

    // Clears the list and fills it from a command line: every word after
    // the program path, then the lines of every "@" response file (each a
    // switch: "-" is put in front unless the line starts with one).  A file
    // is read at most once per Parse, so one that names itself, directly
    // or through others, ends; repeats are reported as warnings, files that
    // cannot be opened as errors.
    void Parse(const char* commandLine);

    // The argument that is the occurrence-th (from 0) switch of that name,
    // with its list index; none: the empty argument (never null), index -1.
    GARG* Find(const GSTRING& name, int occurrence, int* index);
    GARG* Find(const GSTRING& name) { return Find(name, 0, nullptr); }
    // The argument at index, or the empty argument.
    GARG* operator[](int index);

    // At most this many response files are read in one Parse.
    enum { MAX_RESPONSE_FILES = 256 };

private:
    GARG* Empty();

    GARG m_empty;
};
