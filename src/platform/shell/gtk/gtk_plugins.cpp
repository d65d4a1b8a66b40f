// Clipboard, notifications, dialogs, application menu and tray.
#include <gdk/gdkx.h>
#include <libnotify/notify.h>
#include <xcb/xcb.h>

#include <libintl.h>

#include <cstring>
#include <map>

#include <fmt/format.h>

#include "platform/shell/gtk/shell_state.h"
#include "platform/shell/message_catalog.h"

namespace quorvel::platform::shell {

// Returns null unless the buffer holds exactly four bytes per pixel: 16 by 16 needs 1024. The
// product is computed in size_t to keep 32-bit arithmetic from wrapping. g_bytes_new copies the
// pixels, so the result does not depend on the image, and the caller must unref it.
GdkPixbuf * pixbuf_from_rgba(const RgbaImage & image) {
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4)
        return nullptr;
    auto * bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    auto * pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                          static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(bytes);
    return pb;
}

// Produces tightly packed RGBA rows whatever the layout of the source. The pixbuf passed in stays
// the caller's.
RgbaImage rgba_from_pixbuf(GdkPixbuf * pixbuf) {
    RgbaImage out;
    // Both branches yield a reference owned here, either an extra one or a new pixbuf with an
    // opaque alpha channel, so the single unref at the end fits both.
    GdkPixbuf * src = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(src));
    out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(src));
    // Rows may be padded: three RGBA pixels take 12 bytes, but the stride can be larger. Copying
    // row by row drops the padding and does not read past the last row, which may have none.
    const int stride = gdk_pixbuf_get_rowstride(src);
    const guint8 * px = gdk_pixbuf_read_pixels(src);
    out.rgba.resize(std::size_t(out.width) * out.height * 4);
    for (std::uint32_t y = 0; y < out.height; ++y)
        std::memcpy(out.rgba.data() + std::size_t(y) * out.width * 4, px + std::size_t(y) * stride, out.width * 4);
    g_object_unref(src);
    return out;
}

// ---- clipboard ----

Result<void> GtkClipboardImpl::write_text(std::string_view text) {
    return on_main(s_.main, [&]() -> Result<void> {
        auto * cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // The length is passed because a string_view need not end in a zero byte.
        gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
        // Asks a clipboard manager, if there is one, to keep the text after this program exits.
        gtk_clipboard_store(cb);
        return {};
    });
}

Result<std::string> GtkClipboardImpl::read_text() {
    return on_main(s_.main, []() -> Result<std::string> {
        // GTK runs the main loop while it waits for the owner, so other events can be handled
        // before this returns. Null means there was no text or it could not be fetched.
        gchar * t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (!t) return std::unexpected(std::string("剪贴板中没有文本"));
        std::string out = t;
        g_free(t);
        return out;
    });
}

Result<void> GtkClipboardImpl::write_image(const RgbaImage & image) {
    return on_main(s_.main, [&]() -> Result<void> {
        auto * pb = pixbuf_from_rgba(image);
        if (!pb) return std::unexpected(std::string("图片数据无效"));
        // The clipboard takes its own reference, so ours is dropped right after.
        gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pb);
        g_object_unref(pb);
        return {};
    });
}

Result<RgbaImage> GtkClipboardImpl::read_image() {
    return on_main(s_.main, []() -> Result<RgbaImage> {
        GdkPixbuf * pb = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (!pb) return std::unexpected(std::string("剪贴板中没有图片"));
        auto out = rgba_from_pixbuf(pb);
        g_object_unref(pb);
        return out;
    });
}

Result<void> GtkClipboardImpl::clear() {
    return on_main(s_.main, []() -> Result<void> {
        gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        return {};
    });
}

namespace {

GdkAtom selection_atom(Selection s) { return s == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD; }

std::string atom_name(GdkAtom atom) {
    gchar * name = gdk_atom_name(atom);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

// Targets that describe the selection or act on it, rather than hold its content.
bool is_meta_target(std::string_view t) {
    for (std::string_view m : {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION",
                               "INSERT_PROPERTY", "SAVE_CONTEXT", "_GTK_TEXT_BUFFER_CONTENTS"})
        if (t == m) return true;
    return false;
}

// GTK calls this when a program asks for one of the restored formats. The index is the number
// restore() put in the target entry, which is the position in snap.targets. The bytes go out with
// the type and format they were saved with.
void serve_saved(GtkClipboard *, GtkSelectionData * data, guint index, gpointer owner) {
    const auto & snap = *static_cast<SelectionSnapshot *>(owner);
    if (index >= snap.targets.size()) return;
    const auto & t = snap.targets[index];
    gtk_selection_data_set(data, gdk_atom_intern(t.type.c_str(), FALSE), t.format, t.data.data(), static_cast<gint>(t.data.size()));
}

// Runs when the clipboard contents are replaced or cleared, and ends the life of the copy made in
// restore().
void drop_saved(GtkClipboard *, gpointer owner) { delete static_cast<SelectionSnapshot *>(owner); }

// Sees X events before GDK handles them and only counts. It must return CONTINUE, or GTK would not
// get the request and the paste would go unanswered.
GdkFilterReturn watch_selection_requests(GdkXEvent * xevent, GdkEvent *, gpointer self) {
    const auto * ev = static_cast<XEvent *>(xevent);
    if (ev->type == SelectionRequest)
        static_cast<GtkClipboardImpl *>(self)->count_request(ev->xselectionrequest.requestor, ev->xselectionrequest.target);
    return GDK_FILTER_CONTINUE;
}

}  // namespace

// Copies each content format in turn, all or nothing: the first failure ends the loop and no
// partial snapshot is returned.
Result<SelectionSnapshot> GtkClipboardImpl::save(Selection selection, std::size_t limit) {
    return on_main(s_.main, [&]() -> Result<SelectionSnapshot> {
        const GdkAtom atom = selection_atom(selection);
        Display * dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        // A selection without an owner is a success with an empty snapshot. An owner that does not
        // list its formats is an error instead.
        if (XGetSelectionOwner(dpy, gdk_x11_atom_to_xatom(atom)) == None) return SelectionSnapshot{};
        auto * cb = gtk_clipboard_get(atom);
        GdkAtom * targets = nullptr;
        gint n = 0;
        if (!gtk_clipboard_wait_for_targets(cb, &targets, &n))
            return std::unexpected(std::string("剪贴板的所有者没有给出可用格式"));
        SelectionSnapshot snap;
        std::string failure;
        for (gint i = 0; i < n && failure.empty(); ++i) {
            auto name = atom_name(targets[i]);
            if (is_meta_target(name)) continue;
            GtkSelectionData * data = gtk_clipboard_wait_for_contents(cb, targets[i]);
            // GTK marks a failed request with a negative length. A length of zero is valid and is
            // saved as empty data.
            if (!data || gtk_selection_data_get_length(data) < 0) {
                failure = fmt::format("读取格式 {} 失败", name);
            } else {
                // The type is kept beside the target because they can differ: a request for TEXT
                // may be answered with UTF8_STRING. Format is the unit width in bits.
                SelectionTarget t{name, atom_name(gtk_selection_data_get_data_type(data)), gtk_selection_data_get_format(data), {}};
                const guchar * bytes = gtk_selection_data_get_data(data);
                t.data.assign(bytes, bytes + gtk_selection_data_get_length(data));
                // The limit applies to the whole snapshot. With a limit of 1000 and snap.bytes()
                // at 700, a target of 400 bytes fails the save, while one of 300 still fits.
                if (snap.bytes() + t.data.size() > limit) failure = fmt::format("剪贴板内容超过 {} 字节", limit);
                else snap.targets.push_back(std::move(t));
            }
            // Also needed after a negative length, where an object exists although the request
            // failed.
            if (data) gtk_selection_data_free(data);
        }
        g_free(targets);
        if (!failure.empty()) return std::unexpected(failure);
        // Makes an empty snapshot mean just one thing to restore(): the selection had no owner.
        if (snap.targets.empty()) return std::unexpected(std::string("剪贴板的所有者没有给出可保存的格式"));
        return snap;
    });
}

Result<void> GtkClipboardImpl::restore(Selection selection, const SelectionSnapshot & snapshot) {
    return on_main(s_.main, [&]() -> Result<void> {
        auto * cb = gtk_clipboard_get(selection_atom(selection));
        // There are no formats to offer, so the selection is cleared rather than claimed.
        if (snapshot.targets.empty()) {
            gtk_clipboard_clear(cb);
            return {};
        }
        // A copy is needed because programs may paste long after the caller's snapshot is gone.
        auto * held = new SelectionSnapshot(snapshot);  // the clipboard's until it lets go (drop_saved)
        std::vector<GtkTargetEntry> entries;
        // The names point into held, so its targets must not change while the entries are in use.
        // The last field is the index serve_saved receives.
        for (std::size_t i = 0; i < held->targets.size(); ++i)
            entries.push_back({const_cast<gchar *>(held->targets[i].target.c_str()), 0, static_cast<guint>(i)});
        // On failure GTK does not call drop_saved, so held is deleted here. After success a delete
        // here would free it twice.
        if (!gtk_clipboard_set_with_data(cb, entries.data(), static_cast<guint>(entries.size()), serve_saved, drop_saved, held)) {
            delete held;
            return std::unexpected(std::string("无法取得剪贴板"));
        }
        // Clipboard managers look after CLIPBOARD, not PRIMARY. A null list with count 0 lets them
        // store all the formats.
        if (selection == Selection::Clipboard) {
            gtk_clipboard_set_can_store(cb, nullptr, 0);
            gtk_clipboard_store(cb);
        }
        return {};
    });
}

Result<void> GtkClipboardImpl::write_primary_text(std::string_view text) {
    return on_main(s_.main, [&]() -> Result<void> {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), text.data(), static_cast<gint>(text.size()));
        return {};
    });
}

Result<std::string> GtkClipboardImpl::read_primary_text() {
    return on_main(s_.main, []() -> Result<std::string> {
        gchar * t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY));
        if (!t) return std::unexpected(std::string("PRIMARY 选区中没有文本"));
        std::string out = t;
        g_free(t);
        return out;
    });
}

void GtkClipboardImpl::watch_requests() {
    // A second filter would count every request twice.
    if (watching_) return;
    // Every client's resource ids share the bits outside the server's id mask; the mask is the same
    // for every client, so a connection of our own reads it.
    if (xcb_connection_t * c = xcb_connect(nullptr, nullptr); c && !xcb_connection_has_error(c)) {
        std::lock_guard lock(requests_mu_);
        // The inverted mask keeps the bits that name the client. With a mask of 0x1fffff, window
        // 0x3a00007 becomes 0x3a00000, as does any other window of that program.
        client_mask_ = ~static_cast<unsigned long>(xcb_get_setup(c)->resource_id_mask);
        xcb_disconnect(c);
    } else {
        if (c) xcb_disconnect(c);
        // Here watching_ stays false, so a later call tries again.
        return;  // requests_from() then cannot tell
    }
    Display * dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    {
        std::lock_guard lock(requests_mu_);
        // A fresh id of our own connection names this client without creating anything.
        own_client_ = XAllocID(dpy) & client_mask_;
    }
    targets_atom_ = XInternAtom(dpy, "TARGETS", False);
    timestamp_atom_ = XInternAtom(dpy, "TIMESTAMP", False);
    // The null window makes the filter see the events of all windows. It goes in last because
    // count_request depends on the mask and atoms set above.
    gdk_window_add_filter(nullptr, watch_selection_requests, this);
    watching_ = true;
}

GtkClipboardImpl::~GtkClipboardImpl() {
    // The filter holds a plain pointer to this object, so it must go first. GDK finds it by the
    // same function and data that were used to add it.
    if (watching_) gdk_window_remove_filter(nullptr, watch_selection_requests, this);
}

// Adds up requests per client, not per window, so a program that pastes through a hidden helper
// window is still found by its visible one.
void GtkClipboardImpl::count_request(unsigned long requestor, unsigned long target) {
    // Many programs ask which forms there are whenever the owner changes; only a request for the
    // content itself is a paste.
    if (target == targets_atom_ || target == timestamp_atom_) return;
    std::lock_guard lock(requests_mu_);
    // A new client starts at zero. One paste may ask for several formats, so this counts content
    // requests rather than pastes.
    ++requests_[requestor & client_mask_];
}

// None means it cannot tell; zero means the client has asked for nothing since watching began.
// Counts add up, so compare two readings to see whether a paste took place in between.
std::optional<std::uint64_t> GtkClipboardImpl::requests_from(std::uint64_t window) {
    std::lock_guard lock(requests_mu_);
    if (!watching_ || client_mask_ == 0) return std::nullopt;
    // GTK hands our own windows the selection without asking the X server: nothing to count.
    if ((static_cast<unsigned long>(window) & client_mask_) == own_client_) return std::nullopt;
    auto it = requests_.find(static_cast<unsigned long>(window) & client_mask_);
    return it == requests_.end() ? 0 : it->second;
}

// ---- notifications ----

Result<void> GtkNotifier::notify(std::string_view title, std::string_view body) {
    return on_main(s_.main, [&]() -> Result<void> {
        // The views are copied into strings because libnotify needs a terminating zero.
        auto * n = notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
        GError * error = nullptr;
        const bool ok = notify_notification_show(n, &error);
        // Drops only the local object; a notification already shown belongs to the notification
        // server.
        g_object_unref(n);
        if (ok) return {};
        std::string msg = error ? error->message : "unknown";
        if (error) g_error_free(error);
        return std::unexpected(fmt::format("发送通知失败: {}", msg));
    });
}

// ---- dialogs ----

namespace {

// Extensions come without the dot: "png" becomes the pattern "*.png". Each filter is handed over
// to the chooser, so nothing is freed here.
void add_filters(GtkFileChooser * chooser, const std::vector<FileFilter> & filters) {
    for (const auto & f : filters) {
        auto * filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto & ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// An existing folder is opened as it is. Otherwise "/data/a.txt" opens "/data" and, when saving,
// suggests "a.txt"; a bare "a.txt" sets only the name.
void set_default_path(GtkFileChooser * chooser, const std::string & path, bool save) {
    if (path.empty()) return;
    std::error_code ec;
    const std::filesystem::path p(path);
    // With the error code overload, a path that cannot be examined counts as not being a folder
    // instead of throwing.
    if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
}

using PathsDone = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;

// GTK's own word for a chooser button in the pages' language, which need not be the process's
// locale (nor an installed one): GTK's catalogue for that language is read directly.
std::string gtk_word(const std::string & msgid, const std::string & language) {
    // No language given means the process's own locale, through gettext.
    if (language.empty()) return g_dgettext("gtk30", msgid.c_str());
    // The message ids are GTK's English words, so languages other than zh get English buttons.
    if (language != "zh") return msgid;
    static const std::vector<std::string> kWords{"_Cancel", "_Open", "_Save", "_Select"};
    // Runs once, on the first call for zh; the words then stay for the life of the process.
    static const auto words = [] {
        // A null folder only asks where the catalogues are and changes nothing.
        const char * dir = bindtextdomain("gtk30", nullptr);
        const std::filesystem::path base = dir && *dir ? dir : "/usr/share/locale";
        // The first catalogue that yields any of the words wins, zh_CN before zh. If neither does,
        // the map is empty and the lookup below falls back to English.
        for (const char * lang : {"zh_CN", "zh"}) {
            auto found = read_mo(base / lang / "LC_MESSAGES" / "gtk30.mo", kWords);
            if (!found.empty()) return found;
        }
        return std::map<std::string, std::string>{};
    }();
    auto it = words.find(msgid);
    return it == words.end() ? msgid : it->second;
}

// Shows a file chooser without blocking the loop; `done` gets the picked paths or none on cancel.
// It stays above `parent` (modal to it) when there is one.
void run_chooser(GtkFileChooserAction action, const std::string & title, bool multiple,
                 const std::vector<FileFilter> & filters, const std::string & default_path, GtkWindow * parent,
                 const std::string & language, PathsDone done) {
    const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    const bool folder = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    const auto cancel = gtk_word("_Cancel", language);
    const auto accept = gtk_word(save ? "_Save" : folder ? "_Select" : "_Open", language);
    auto * dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, cancel.c_str(), GTK_RESPONSE_CANCEL,
                                                accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    if (parent) {
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    }
    auto * chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    // GTK itself asks before an existing file is chosen, so the path returned is one the user
    // agreed to replace.
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, filters);
    set_default_path(chooser, default_path, save);
    // The dialog outlives this call, so the callback moves to the heap and belongs to the signal
    // closure.
    auto * heap = new PathsDone(std::move(done));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog * d, gint response, gpointer p) {
            auto & cb = *static_cast<PathsDone *>(p);
            std::optional<std::vector<std::filesystem::path>> result;
            // Other responses, such as Cancel or closing the window, leave the result without a
            // value.
            if (response == GTK_RESPONSE_ACCEPT) {
                result.emplace();
                GSList * files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                for (GSList * it = files; it; it = it->next) {
                    result->emplace_back(static_cast<char *>(it->data));
                    // g_slist_free releases only the list's links, so each name is freed on its
                    // own.
                    g_free(it->data);
                }
                g_slist_free(files);
            }
            // Destroying the dialog deletes the function cb refers to, so it is moved out first.
            // Answering last also means the dialog is already gone if the callback opens another
            // one.
            auto answer = std::move(cb);
            gtk_widget_destroy(GTK_WIDGET(d));  // frees the closure data
            answer(std::move(result));
        }),
        heap, [](gpointer p, GClosure *) { delete static_cast<PathsDone *>(p); }, G_CONNECT_DEFAULT);
    gtk_widget_show(dialog);
}

}  // namespace

// An empty or unknown label gives null, and the chooser then opens without a parent and is not
// modal.
GtkWindow * GtkDialogs::parent_of(const std::string & label) {
    if (label.empty()) return nullptr;
    auto * e = s_.find(label);
    return e ? GTK_WINDOW(e->window) : nullptr;
}

void GtkDialogs::open(OpenDialogOptions o, PathsDone done) {
    // Posted rather than waited for, so the caller returns at once and the answer comes later from
    // the main loop. The options and callback move into the lambda, and the parent is looked up
    // only when the chooser opens.
    s_.main.post([this, o = std::move(o), done = std::move(done)]() mutable {
        run_chooser(o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, o.title,
                    o.multiple, o.filters, o.default_path, parent_of(o.parent_label), o.language, std::move(done));
    });
}

void GtkDialogs::save(SaveDialogOptions o, std::function<void(std::optional<std::filesystem::path>)> done) {
    s_.main.post([this, o = std::move(o), done = std::move(done)]() mutable {
        // Shares the chooser with open() and turns its list into one path: the first entry, or
        // none on cancel or an empty list.
        run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, o.title, false, o.filters, o.default_path, parent_of(o.parent_label),
                    o.language,
                    [done = std::move(done)](std::optional<std::vector<std::filesystem::path>> paths) {
                        if (paths && !paths->empty()) done(paths->front());
                        else done(std::nullopt);
                    });
    });
}

}  // namespace quorvel::platform::shell
