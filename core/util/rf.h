// RF: the frame every library function opens with its own qualified name.
#pragma once

class RF {
public:
    enum { RF_ALLOW_RESULT_OBJECT = 0x1 };

    explicit RF(const char* name, unsigned flags = 0) : m_name(name), m_flags(flags) {}
    ~RF() {}

    RF(const RF&) = delete;
    RF& operator=(const RF&) = delete;

private:
    const char* m_name;
    unsigned m_flags;
};

// Counting protocol of stack-based objects (GSTRING): a constructor calls
// RFStackObjectCreated and the destructor RFStackObjectDestroyed with the
// object's address; only objects on the current thread's stack count, and
// only while counting is on.
void RFStackObjectCreated(const void* object);
void RFStackObjectDestroyed(const void* object);

const char* RFGetCurrentFunction();
const char* RFGetCallChain();
