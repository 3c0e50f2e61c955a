// End-to-end file access through the host: netrill.opx is loaded as Orvale
// loads it, and files are opened, read, sought and closed through its entry
// table. The handle is the plugin's per-file record, so a test can watch the
// download's progress through the fields the worker publishes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/worker_handle.h"
#include "orvale/host.h"
#include "record/http_file.h"
#include "support/netrill_fixture.h"

namespace netrill_test {

class FileTest : public NetrillTest {
protected:
    static void SetUpTestSuite() {
        orvale::Host& host = orvale::Host::Instance();
        plugin_ = host.Find("netrill");
        if (plugin_ == nullptr) {
            std::string error;
            plugin_ = host.Load(orvale::Host::PluginPath("netrill.opx"), &error);
            ASSERT_NE(plugin_, nullptr) << error;
        }
    }

    // Opens `url` with these per-open options, a short "timeout" unless given.
    static std::unique_ptr<orvale::File> Open(const std::string& url, std::vector<orvale::Option> options = {},
                                              uint32_t* replyFlags = nullptr) {
        bool hasTimeout = false;
        for (const orvale::Option& option : options) hasTimeout |= option.key == "timeout";
        if (!hasTimeout) options.push_back({"timeout", orvale::ScriptValue::Number(2000)});
        return plugin_->Open(url, options, replyFlags);
    }
    static orvale::Option Number(const char* key, double value) { return {key, orvale::ScriptValue::Number(value)}; }

    static netrill::HttpFile* Record(const orvale::File& file) {
        return static_cast<netrill::HttpFile*>(file.Handle());
    }
    static bool DownloadDone(const orvale::File& file) {
        return Record(file)->end.done.load(std::memory_order_acquire) != 0;
    }
    static bool WaitForEnd(const orvale::File& file) { return WaitForDownloadEnd(Record(file)); }
    // Reads to the end in reads of `size` bytes (1: through GetC).
    static std::string ReadAll(orvale::File& file, int32_t size) {
        std::string out;
        std::vector<char> buffer(static_cast<size_t>(size));
        for (;;) {
            if (size == 1) {
                int32_t c = file.GetC();
                if (c < 0) break;
                out.push_back(static_cast<char>(c));
            } else {
                int32_t n = file.Read(buffer.data(), size);
                if (n <= 0) break;
                out.append(buffer.data(), static_cast<size_t>(n));
            }
        }
        return out;
    }

    static inline orvale::Plugin* plugin_ = nullptr;
};

}  // namespace netrill_test
