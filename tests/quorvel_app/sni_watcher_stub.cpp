// A stand-in StatusNotifier watcher for the tray-host tests: owns org.kde.StatusNotifierWatcher on
// the session bus and answers what an indicator asks of it (registrations succeed, no host is
// drawn), until it is stopped. Prints "ready" once the name is its own.
#include <gio/gio.h>

#include <cstdio>

namespace {

// main parses this at start and registers its first interface, so the watcher interface has to
// stay first. GDBus matches incoming calls and property reads against it, so a member not declared
// here never reaches the handlers below.
constexpr const char * kInterface = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Serves both register methods alike. The null value becomes an empty reply, which fits because
// neither method declares an out argument; the call also gives up the invocation, so it must not
// be touched afterwards.
void on_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *,
             GDBusMethodInvocation * invocation, gpointer) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant * on_property(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar * name, GError **,
                       gpointer) {
    if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) return g_variant_new_strv(nullptr, 0);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    // ProtocolVersion is the only declared property left here. Each branch must return the type
    // declared in the XML: as, b or i.
    return g_variant_new_int32(0);
}

const GDBusInterfaceVTable kVtable = {on_call, on_property, nullptr, {}};

}  // namespace

int main() {
    GError * error = nullptr;
    GDBusNodeInfo * node = g_dbus_node_info_new_for_xml(kInterface, &error);
    if (!node) return 1;
    GMainLoop * loop = g_main_loop_new(nullptr, FALSE);
    // The bus-acquired callback runs before the name is requested, so the object is already in
    // place when clients see the name. If the bus can't be reached or the name has another owner,
    // the last callback ends the process with code 2.
    g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection * bus, const gchar *, gpointer data) {
            g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", static_cast<GDBusNodeInfo *>(data)->interfaces[0],
                                              &kVtable, nullptr, nullptr, nullptr);
        },
        +[](GDBusConnection *, const gchar *, gpointer) {
            std::puts("ready");
            // Stdout sent to a file is block-buffered and the main loop never quits, so without
            // the flush the line would stay in the buffer.
            std::fflush(stdout);
        },
        +[](GDBusConnection *, const gchar *, gpointer) { std::_Exit(2); }, node, nullptr);
    g_main_loop_run(loop);
    return 0;
}
