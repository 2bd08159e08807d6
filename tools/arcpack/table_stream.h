// A table deflated on a thread of its own while the members are written.
#pragma once

#include <stddef.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// A table deflated on its own thread while the members are written: the
// writer appends the bytes as it learns them, and the gzip stream is ready
// (or nearly) when the members end.  Deflate gives the same bytes however
// its input is split, so the stream is the one a single call would make.
class TABLE_STREAM {
public:
    TABLE_STREAM(int level, const std::string& header) : m_header(header), m_thread([this, level] { Run(level); }) {}
    ~TABLE_STREAM() { Finish(); }

    void Append(const char* data, size_t size)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_pending.append(data, size);
        m_wake.notify_one();
    }
    // Waits for the whole stream; false (with a message) when deflate could not start.
    bool Finish(std::string* error = nullptr)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_ending = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable())
            m_thread.join();
        if (!m_ready && error)
            *error = "cannot start deflate";
        return m_ready;
    }
    const std::string& Bytes() const { return m_out; }

private:
    void Run(int level);

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::string m_pending;
    bool m_ending = false;
    bool m_ready = false;
    std::string m_out;
    std::string m_header;
    std::thread m_thread;  // last: starts once the rest is built
};
