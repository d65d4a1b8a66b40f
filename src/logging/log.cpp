/*
 * Routes the records of every logger through one shared distributing sink, so swapping that sink's
 * children redirects loggers that already exist. A write passes the shared minimum level first,
 * then goes to the logger's own spdlog object and on to the current children. Logging works before
 * init() is called: the shared state is built on first use with a plain stdout sink. A mutex
 * serialises init(), shutdown() and current_file(), while writers rely on the atomic level and the
 * sink's own lock.
 */
#include "logging/log.h"

#include <atomic>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "logging/capped_stdout_sink.h"
#include "logging/keep_one_file_sink.h"

namespace quorvel::logging {
namespace {

// Upper-case level names as the log reader expects ("INFO", "WARN", "ERROR").
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg & msg, const std::tm &, spdlog::memory_buf_t & dest) override {
        std::string_view name = "INFO";
        switch (msg.level) {
        case spdlog::level::trace: name = "TRACE"; break;
        case spdlog::level::debug: name = "DEBUG"; break;
        case spdlog::level::info: name = "INFO"; break;
        case spdlog::level::warn: name = "WARN"; break;
        // Critical and any other level also print as ERROR.
        default: name = "ERROR"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones a formatter for each child sink, custom flags included.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
    f->add_flag<UpperLevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
    return f;
}

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

struct Shared {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::atomic<int> min_level{static_cast<int>(Level::Info)};
    std::mutex mu;
    std::filesystem::path file;
};

Shared & shared() {
    static Shared * s = [] {
        auto * p = new Shared();  // never destroyed: loggers may write during static destruction
        p->dist->set_sinks({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
        p->dist->set_formatter(make_formatter());
        return p;
    }();
    return *s;
}

}  // namespace

void init(const Config & config) {
    auto & s = shared();
    std::lock_guard lock(s.mu);
    std::vector<spdlog::sink_ptr> sinks;
    if (config.to_stdout) sinks.push_back(std::make_shared<CappedStdoutSink>(config.max_file_bytes));
    s.file.clear();
    if (!config.dir.empty()) {
        auto file = std::make_shared<KeepOneFileSink>(config.dir / config.file_name, config.max_file_bytes);
        // Read before the move below empties the pointer.
        s.file = file->path();
        sinks.push_back(std::move(file));
    }
    // set_sinks() does not pass the distributing sink's formatter on to new children, so each gets
    // its own here.
    for (auto & sink : sinks) sink->set_formatter(make_formatter());
    s.dist->set_sinks(std::move(sinks));
    s.min_level = static_cast<int>(config.min_level);
}

void shutdown() {
    auto & s = shared();
    std::lock_guard lock(s.mu);
    s.dist->flush();
    s.dist->set_sinks({});
    s.file.clear();
}

std::filesystem::path current_file() {
    auto & s = shared();
    std::lock_guard lock(s.mu);
    return s.file;
}

Logger::Logger(std::string target) : target_(std::move(target)) {
    impl_ = std::make_shared<spdlog::logger>(target_, shared().dist);
    // Lets everything through, leaving min_level as the only filter; every record is also flushed
    // at once.
    impl_->set_level(spdlog::level::trace);
    impl_->flush_on(spdlog::level::trace);
}

bool Logger::enabled(Level level) {
    // Relies on Level being declared in rising severity: with Info (2) as minimum, Debug (1) is
    // dropped and Warn (3) passes.
    return static_cast<int>(level) >= shared().min_level.load(std::memory_order_relaxed);
}

void Logger::write(Level level, std::string_view message) const {
    if (!enabled(level)) return;
    // The message is passed as an argument, so braces in it are not read as format fields.
    impl_->log(to_spd(level), "{}", message);
}

}  // namespace quorvel::logging
