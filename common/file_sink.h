// A text written into a temporary file while it is being made (a JsonSink
// for common/durable_commit.cpp). The first chunks are written in the
// calling thread; once the text proves long, a writer thread takes the
// chunks, so writing overlaps making them, and starts each one's writeback
// at once, so the flush that follows finds little left to write. No Python
// in the writer thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "common/temporary_file.h"

namespace brenvik {

class FileSink : public JsonSink {
public:
    explicit FileSink(TemporaryFile& file) : file_(file) {}
    // Waits for the writer thread, if any.
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void accept(JsonChunk& chunk) override;
    // Waits until everything accepted is written; a write error throws
    // OsError naming the target.
    void finish();

private:
    void write_here(const JsonChunk& chunk);
    bool start_writer();
    void writer_loop();
    void stop_writer();

    TemporaryFile& file_;
    size_t accepted_ = 0;
    std::thread writer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    JsonChunk pending_;
    JsonChunk spare_;
    bool has_pending_ = false;
    bool stopping_ = false;
    int error_number_ = 0;
    off_t written_ = 0;
};

}  // namespace brenvik
