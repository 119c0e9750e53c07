/*
 * Plays the desktop side of a tray icon for tests: a private D-Bus daemon, and on it a
 * StatusNotifierWatcher that records the items that register and the menu signals it hears.
 * TestWatcher::Start needs the address of a running bus, so TestBus::Start comes first. A loop
 * thread runs the watcher's callbacks, while the test's thread reads the recorded lists under a
 * mutex and makes blocking calls to the item. Menu, CallMenu and Click first ask Item for the
 * menu's object path, so they follow what the item publishes at that moment.
 */
#include "support/test_desktop.h"

#include <gio/gio.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/core.h>

namespace brisol::testing {

namespace {

// Bounds each blocking call, so an item that hangs gives an error after 5 s instead of stalling
// the test.
constexpr gint kCallTimeoutMs = 5000;
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

constexpr char kWatcherXML[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Takes ownership of the error and frees it, so the caller must not use it again; null gives a
// fixed text.
std::string TakeMessage(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Prints without type annotations and leaves the caller's reference to the value alone.
std::string Printed(GVariant* v) {
  gchar* text = g_variant_print(v, FALSE);
  std::string out = text;
  g_free(text);
  return out;
}

}  // namespace

Result<std::unique_ptr<TestBus>> TestBus::Start() {
  std::unique_ptr<TestBus> bus(new TestBus());
  const std::string socket = bus->dir_.Join("bus");
  // With --nofork the daemon stays the direct child, so that the destructor's Kill reaches the
  // process that serves the bus.
  auto daemon = ChildProcess::Start(
      Ctx::Background(), ChildOptions{.path = "dbus-daemon",
                                      .args = {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket},
                                      .stderr_mode = Stdio::kNull});
  if (!daemon) return Unexpected(Wrap(daemon.error(), "start dbus-daemon"));
  bus->daemon_ = std::move(*daemon);
  bus->address_ = "unix:path=" + socket;
  // Waits for either outcome, so a daemon that dies at once is noticed without sitting out the
  // whole timeout; the check after it tells the two apart.
  if (!WaitUntil([&] { return std::filesystem::exists(socket) || bus->daemon_->TryWait().has_value(); })) {
    return Unexpected(Errorf("dbus-daemon made no socket in 10 s"));
  }
  if (!std::filesystem::exists(socket)) return Unexpected(Errorf("dbus-daemon ended at start"));
  return bus;
}

TestBus::~TestBus() {
  if (daemon_) {
    // The daemon runs until it is told to end, so Kill has to come before Wait, which would
    // otherwise block.
    daemon_->Kill();
    (void)daemon_->Wait();
  }
}

// Its address is handed to GLib as callback data and to the loop thread, so it must stay put:
// ownership moves by unique_ptr, never the object itself. The mutex guards items and signals,
// which the loop thread writes and the test reads.
struct TestWatcher::Impl {
  GMainContext* ctx = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object = 0;
  guint subscription = 0;
  std::thread loop;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> items;
  std::vector<std::string> signals;

  // Also cleans up after a Start that failed halfway, hence the check on each member. The loop is
  // joined first, so no callback is running on it while the registrations and the connection go
  // away.
  ~Impl() {
    if (loop.joinable()) {
      stop.store(true);
      // The loop may be blocked waiting for events and would not see the flag; a wakeup sent just
      // before it blocks still makes the next iteration return.
      g_main_context_wakeup(ctx);
      loop.join();
    }
    if (bus != nullptr) {
      if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
      if (object != 0) g_dbus_connection_unregister_object(bus, object);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (ctx != nullptr) g_main_context_unref(ctx);
  }

  static void OnCall(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* call, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // An item may give its object path alone; it is then the sender's.
      const std::string name = service[0] == '/' ? sender : service;
      {
        // The lock covers the append only and is released before the signal is emitted. A repeated
        // registration is appended again, which WaitForItem relies on to count registrations.
        std::lock_guard lock(impl->mu);
        impl->items.push_back(name);
      }
      g_dbus_connection_emit_signal(conn, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", name.c_str()), nullptr);
    }
    // Reached by both Register methods, since a host's registration needs no record; null stands
    // for an empty reply.
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const std::string_view n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    // The property left over is RegisteredStatusNotifierItems, the only other one the interface
    // XML declares.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(impl->mu);
    for (const auto& item : impl->items) g_variant_builder_add(&b, "s", item.c_str());
    return g_variant_builder_end(&b);
  }

  // Turns a menu signal into text lines for Signals. A property update gives one line for each
  // changed property, such as "ItemsPropertiesUpdated 3 label 'Quit'" for id 3; other signals
  // leave just their name. The list of removed properties is skipped, so an update that only
  // removes leaves no line.
  static void OnMenuSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                           GVariant* params, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    std::vector<std::string> seen;
    if (std::string_view(signal) == "ItemsPropertiesUpdated") {
      GVariantIter* updated = nullptr;
      g_variant_get(params, "(a(ia{sv})a(ias))", &updated, nullptr);
      gint32 id = 0;
      GVariantIter* props = nullptr;
      // Each pass hands over a new inner iterator that has to be freed, while the keys read from
      // it are borrowed and the values are owned.
      while (g_variant_iter_next(updated, "(ia{sv})", &id, &props)) {
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(props, "{&sv}", &key, &value)) {
          seen.push_back(fmt::format("ItemsPropertiesUpdated {} {} {}", id, key, Printed(value)));
          g_variant_unref(value);
        }
        g_variant_iter_free(props);
      }
      g_variant_iter_free(updated);
    } else {
      seen.push_back(signal);
    }
    // The lines were gathered without the lock and go in together, so those of one signal stay
    // adjacent.
    std::lock_guard lock(impl->mu);
    impl->signals.insert(impl->signals.end(), seen.begin(), seen.end());
  }

  // On success the caller owns the reply and must unref it. A reply of another type than
  // reply_type is an error, and a null reply_type accepts whatever comes. Only the calling thread
  // blocks, so the loop thread can still answer the item if it calls the watcher meanwhile.
  Result<GVariant*> Call(const std::string& name, const std::string& path, const char* interface, const char* method,
                         GVariant* params, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, params,
                                                  reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) return Unexpected(Errorf("{} on {}{}: {}", method, name, path, TakeMessage(error)));
    return reply;
  }
};

Result<std::unique_ptr<TestWatcher>> TestWatcher::Start(const std::string& bus_address) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = g_main_context_new();
  GError* error = nullptr;
  // Opens a connection of its own to the given address instead of the shared session bus, so the
  // desktop of whoever runs the tests is not involved.
  impl->bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (impl->bus == nullptr) return Unexpected(Errorf("connect to {}: {}", bus_address, TakeMessage(error)));
  // Losing the bus must not end the test process.
  g_dbus_connection_set_exit_on_close(impl->bus, FALSE);
  impl->node = g_dbus_node_info_new_for_xml(kWatcherXML, &error);
  if (impl->node == nullptr) return Unexpected(Errorf("watcher interface: {}", TakeMessage(error)));

  // The watcher answers and hears signals on its own loop.
  g_main_context_push_thread_default(impl->ctx);
  static const GDBusInterfaceVTable vtable = {Impl::OnCall, Impl::OnGetProperty, nullptr, {}};
  // GDBus remembers the thread-default context at registration and dispatches there. Both this and
  // the subscription must therefore happen between push and pop, or the callbacks would wait on a
  // context the loop thread does not run.
  impl->object = g_dbus_connection_register_object(impl->bus, kWatcherPath, impl->node->interfaces[0], &vtable,
                                                   impl.get(), nullptr, &error);
  // The null sender, member and path match every dbusmenu signal, whichever item sends it.
  impl->subscription =
      g_dbus_connection_signal_subscribe(impl->bus, nullptr, "com.canonical.dbusmenu", nullptr, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, Impl::OnMenuSignal, impl.get(), nullptr);
  // Popped before the error check, so a failed export does not leave the context pushed on the
  // test's thread.
  g_main_context_pop_thread_default(impl->ctx);
  if (impl->object == 0) return Unexpected(Errorf("export the watcher: {}", TakeMessage(error)));
  impl->loop = std::thread([impl = impl.get()] {
    g_main_context_push_thread_default(impl->ctx);
    while (!impl->stop.load()) g_main_context_iteration(impl->ctx, TRUE);
    g_main_context_pop_thread_default(impl->ctx);
  });

  // The name is claimed last, when the object is exported and the loop runs, so a client that
  // reacts to the name appearing finds a watcher that answers.
  auto reply = impl->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          g_variant_new("(su)", kWatcherName, 4u), "(u)");
  if (!reply) return Unexpected(reply.error());
  guint32 answer = 0;
  g_variant_get(*reply, "(u)", &answer);
  g_variant_unref(*reply);
  // Any answer but 1 means this connection did not become the owner, and the half-built watcher is
  // torn down on return.
  if (answer != 1) return Unexpected(Errorf("{} is taken", kWatcherName));
  return std::unique_ptr<TestWatcher>(new TestWatcher(std::move(impl)));
}

TestWatcher::TestWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
TestWatcher::~TestWatcher() = default;

std::vector<std::string> TestWatcher::Items() {
  std::lock_guard lock(impl_->mu);
  return impl_->items;
}

std::vector<std::string> TestWatcher::Signals() {
  std::lock_guard lock(impl_->mu);
  return impl_->signals;
}

// Here n counts from 1 and includes repeats: with n = 2 the result is the second registration,
// even if it has the same name as the first. The list only grows, so the entry is still there when
// Items is read again.
Result<std::string> TestWatcher::WaitForItem(size_t n, std::chrono::milliseconds timeout) {
  if (!WaitUntil([&] { return Items().size() >= n; }, timeout)) {
    return Unexpected(Errorf("registration {} did not come in {} ms", n, timeout.count()));
  }
  return Items()[n - 1];
}

// Reads all properties of the item in one call, at the fixed path, and sorts them by type and name
// into the view; properties it does not know are dropped.
Result<ItemView> TestWatcher::Item(const std::string& name) {
  auto reply = impl_->Call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
  if (!reply) return Unexpected(reply.error());
  ItemView view;
  GVariantIter* props = nullptr;
  g_variant_get(*reply, "(a{sv})", &props);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(props, "{&sv}", &key, &value)) {
    const std::string k = key;
    // Object paths are kept as text too, which is how "Menu" gets where the menu calls look for
    // it.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      view.text[k] = g_variant_get_string(value, nullptr);
    } else if (k == "ItemIsMenu") {
      view.item_is_menu = g_variant_get_boolean(value);
    } else if (k == "ToolTip") {
      const gchar* title = nullptr;
      g_variant_get(value, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
      view.tooltip_title = title;
    } else if (k == "IconPixmap") {
      GVariantIter it;
      g_variant_iter_init(&it, value);
      gint32 w = 0, h = 0;
      GVariant* bytes = nullptr;
      while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &bytes)) {
        gsize size = 0;
        const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
        ItemView::Picture p{.width = w, .height = h, .bytes = size};
        // Pixels are four bytes with alpha first, so a 22x22 picture has 1936 bytes and at most
        // 484 opaque pixels. Writing i + 3 < size skips an incomplete last pixel and avoids the
        // unsigned wrap that size - 3 would give for empty data.
        for (gsize i = 0; i + 3 < size; i += 4) p.opaque += data[i] == 0xff ? 1 : 0;
        view.pictures.push_back(p);
        g_variant_unref(bytes);
      }
    }
    g_variant_unref(value);
  }
  g_variant_iter_free(props);
  g_variant_unref(*reply);
  return view;
}

Result<std::vector<MenuView>> TestWatcher::Menu(const std::string& name) {
  auto item = Item(name);
  if (!item) return Unexpected(item.error());
  const std::string path = item->text["Menu"];
  // Asks for the tree below the root entry 0, to full depth and with all properties, though only
  // the top level is turned into entries.
  auto reply = impl_->Call(name, path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!reply) return Unexpected(reply.error());
  std::vector<MenuView> entries;
  // The reply is a revision and the root node; child 2 of that node is its array of children, each
  // boxed in a variant.
  GVariant* layout = g_variant_get_child_value(*reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  GVariantIter it;
  g_variant_iter_init(&it, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&it, "v", &child)) {
    // An entry without a "type" property is a standard one, so that is the value to start from.
    MenuView e{.type = "standard"};
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    // The strings looked up are borrowed from props and must be copied into the entry before props
    // is released.
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "accessible-desc", "&s", &s)) e.tooltip = s;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    entries.push_back(std::move(e));
    g_variant_unref(props);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(*reply);
  return entries;
}

Result<std::string> TestWatcher::CallMenu(const std::string& name, const std::string& method, const std::string& args) {
  auto item = Item(name);
  if (!item) return Unexpected(item.error());
  GError* error = nullptr;
  // The arguments are written in GVariant text form and must be a tuple: "(0,)" passes a single
  // int32 0. The reply comes back in the same form, such as "(false,)".
  GVariant* params = g_variant_parse(nullptr, args.c_str(), nullptr, nullptr, &error);
  if (params == nullptr) return Unexpected(Errorf("arguments {}: {}", args, TakeMessage(error)));
  auto reply = impl_->Call(name, item->text["Menu"], "com.canonical.dbusmenu", method.c_str(), params, nullptr);
  if (!reply) return Unexpected(reply.error());
  std::string text = Printed(*reply);
  g_variant_unref(*reply);
  return text;
}

Status TestWatcher::Click(const std::string& name, int32_t id, bool want_answer) {
  auto item = Item(name);
  if (!item) return Unexpected(item.error());
  auto reply = impl_->Call(name, item->text["Menu"], "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
  // With want_answer false, a failed call still counts as a click, which suits an entry whose
  // program ends before it replies. A failure to read the item beforehand is reported either way.
  if (!reply) return want_answer ? Status(Unexpected(reply.error())) : Ok();
  g_variant_unref(*reply);
  return Ok();
}

}  // namespace brisol::testing
