#include "app/shell_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "paths/data_dir.h"
#include "app/windows.h"

#ifndef QUORVEL_VERSION
#define QUORVEL_VERSION "0.0.0"
#endif

namespace quorvel::app {

namespace {

// The front end proper is not part of this build: every window gets this page, which names the
// app and the window and reads the settings snapshot through the bridge.
constexpr std::string_view kIndexHtml = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Quorvel</title>
<style>
body{margin:0;padding:18px 22px;font:15px/1.5 sans-serif;background:#f3f6fc;color:#1c2434}
h1{margin:0 0 4px;font-size:24px;color:#2f6fe0}
#label{margin:0 0 12px;color:#5a6578}
button{font:inherit;padding:4px 12px;border:1px solid #2f6fe0;border-radius:6px;background:#fff;color:#2f6fe0}
pre{white-space:pre-wrap;font-size:12px;color:#333}
</style></head>
<body><h1>Quorvel</h1><p id="label"></p>
<button id="read">读取设置</button><pre id="out"></pre>
<script>
const q = window.__QUORVEL__;
const out = document.getElementById('out');
document.getElementById('label').textContent = q ? '窗口: ' + q.label : '';
document.getElementById('read').addEventListener('click', () => {
  q.invoke('get_system_settings_snapshot').then(
    (r) => { out.textContent = JSON.stringify(r.effective, null, 1); },
    (e) => { out.textContent = '错误: ' + JSON.stringify(e); });
});
</script></body></html>
)HTML";

const unsigned char * bytes(std::string_view s) { return reinterpret_cast<const unsigned char *>(s.data()); }

const shell::EmbeddedAsset kAssets[] = {
    {"/index.html", bytes(kIndexHtml), kIndexHtml.size(), false},
};

struct ThreadJob {
    const std::function<ShellContext()> * build;
    ShellContext result;
};

void * context_thread(void * p) {
    auto * job = static_cast<ThreadJob *>(p);
    try {
        job->result = (*job->build)();
    } catch (const std::exception & e) {
        std::fprintf(stderr, "thread panicked while building the shell context: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(101);
    } catch (...) {
        std::fputs("thread panicked while building the shell context\n", stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<shell::AssetSource> builtin_assets() { return std::make_shared<shell::EmbeddedAssets>(kAssets); }

ShellContext generate_context() {
    return ShellContext{
        .product_name = "Quorvel",
        .version = QUORVEL_VERSION,
        .identifier = std::string(paths::kAppIdentifier),
        .widget = widget_window_options(),
        .assets = builtin_assets(),
    };
}

ShellContext build_context_on_thread(const std::function<ShellContext()> & build, std::size_t stack_bytes) {
    ThreadJob job{&build, {}};
    pthread_attr_t attr;
    pthread_t thread;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
        started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                  pthread_create(&thread, &attr, context_thread, &job) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(1);
    }
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

}  // namespace quorvel::app
