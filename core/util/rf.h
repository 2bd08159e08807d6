// RF: the frame every library function opens with its own qualified name.
//
// The open frames of a thread form a chain, innermost first, kept in the
// thread's frame record (RFHead).  The chain names the current function and
// the call chain of every report and allocation, counts the stack-based
// objects built while a frame is open and watches the stack depth.
//
// Until the library is initialised (gdebuginit.h) the record slot is
// invalid and a frame costs one load and compare when it opens and one when
// it closes; no thread-local read is made.
#pragma once

#include <stdint.h>

#include "port/gport_thread.h"

struct RFHead;
class RF;

// The thread-local slot of the frame records; PORT_TLS_INVALID until the
// initialisation allocates it.  Read on every frame, written only by
// RFInitialize and RFFreeSlot.
extern uint32_t g_rfTlsSlot;

class RF {
public:
    // One more live stack-based object is allowed when the frame closes:
    // for functions whose result object lives on in the caller.
    enum { RF_ALLOW_RESULT_OBJECT = 0x1 };

    explicit RF(const char* name, unsigned flags = 0)
        : m_next(nullptr), m_name(name), m_pRFHead(nullptr), m_lActiveStackBasedObjects(0), m_flags(flags)
    {
        if (g_rfTlsSlot != PORT_TLS_INVALID)
            Open();
    }
    ~RF()
    {
        if (m_pRFHead && g_rfTlsSlot != PORT_TLS_INVALID)
            Close();
    }

    RF(const RF&) = delete;
    RF& operator=(const RF&) = delete;

private:
    void Open();
    void Close();

    RF* m_next;
    const char* m_name;
    RFHead* m_pRFHead;
    int32_t m_lActiveStackBasedObjects;
    uint32_t m_flags;

    friend const char* RFGetCurrentFunction();
    friend const char* RFGetCallChain();
};

// The per-thread record (32 bytes on the 32-bit target).
struct RFHead {
    uint32_t threadId;
    RF* top;                    // innermost open frame
    volatile int32_t lockWord;  // 0 free; GINTERLOCKED_SECTION
    int32_t attachCount;
    char* text;  // RF_CHAIN_SIZE bytes, the last chain built
    int32_t lActiveStackBasedObjects;
    uintptr_t stackBase;  // a local of the outermost frame
    int32_t maxDepth;     // deepest use below stackBase, bytes
};

constexpr unsigned RF_CHAIN_SIZE = 4096;

// Counting protocol of stack-based objects (GSTRING): a constructor calls
// RFStackObjectCreated and the destructor RFStackObjectDestroyed with the
// object's address; only objects on the current thread's stack count, and
// only while counting is on and the thread has a record.
void RFStackObjectCreated(const void* object);
void RFStackObjectDestroyed(const void* object);

// The innermost frame's name, or "" (no slot, record, frame or name).
const char* RFGetCurrentFunction();
// "Inner->Middle->Outer->" (a null name shows as NULL), at most 4095
// characters, in the thread's own buffer (overwritten by the next call);
// "" when there is no chain.
const char* RFGetCallChain();
// The calling thread's record, null when it has none (or no slot).  Another
// thread that walks the record's chain holds its lock word meanwhile.
RFHead* RFGetThreadRecord();
// True when the address lies in the calling thread's stack.
bool RFIsOnCurrentStack(const void* address);

// Creates the calling thread's record, or counts one more attach.
void RFAttachThread();
// Counts one attach off; the last one destroys the record.
void RFDetachThread();

// Library initialisation and shutdown (gdebuginit.h, DebugExit).
// RFInitialize allocates the slot, sets the counting flag and attaches the
// calling thread as the initialising thread; false when the slot cannot be
// had.  A second call while initialised changes nothing and returns true.
bool RFInitialize(bool countStackObjects);
// Releases the initialising thread's record when another thread owns it.
void RFReleaseInitialisingRecord();
// Frees the slot: from then on every frame does nothing.
void RFFreeSlot();
bool RFIsCounting();
