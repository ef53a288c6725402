"""A stand-in Secret Service on the D-Bus session bus of the calling process:
just enough of the service for a client to open a plain session, search for
items, read the default collection's alias and lock state, and ask an item
for its secret. It holds one unlocked collection (the default) with one item
that every search finds, unless told that nothing is there; how the item
answers GetSecret is chosen by the test. Every method call is recorded.

    service = StandInSecretService()   # owns org.freedesktop.secrets
    service.secret_answer = "refused"  # or "denied", "other_session"
    service.items_found = False        # searches then find nothing
    service.calls                      # [(object path, method), ...]
    service.stop()
"""
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BUS_NAME = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
COLLECTION_PATH = SERVICE_PATH + "/collection/login"
ITEM_PATH = COLLECTION_PATH + "/1"
SESSION_PATH = SERVICE_PATH + "/session/s1"

INTERFACES = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg direction="in" type="s" name="algorithm"/>
      <arg direction="in" type="v" name="input"/>
      <arg direction="out" type="v" name="output"/>
      <arg direction="out" type="o" name="result"/>
    </method>
    <method name="SearchItems">
      <arg direction="in" type="a{ss}" name="attributes"/>
      <arg direction="out" type="ao" name="unlocked"/>
      <arg direction="out" type="ao" name="locked"/>
    </method>
    <method name="ReadAlias">
      <arg direction="in" type="s" name="name"/>
      <arg direction="out" type="o" name="collection"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <property name="Locked" type="b" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="GetSecret">
      <arg direction="in" type="o" name="session"/>
      <arg direction="out" type="(oayays)" name="secret"/>
    </method>
    <property name="Locked" type="b" access="read"/>
  </interface>
</node>""")


class StandInSecretService:
    def __init__(self):
        self.secret_answer = "refused"
        self.items_found = True
        self.calls = []
        self._lock = threading.Lock()
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        self._ready = threading.Event()
        self._failure = None
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        if not self._ready.wait(30):
            raise RuntimeError("the stand-in Secret Service did not start")
        if self._failure:
            raise RuntimeError("the stand-in Secret Service did not start: %s" % self._failure)

    def stop(self):
        self._context.invoke_full(GLib.PRIORITY_DEFAULT, self._loop.quit)
        self._thread.join(30)

    def recorded(self):
        with self._lock:
            return list(self.calls)

    def _serve(self):
        self._context.push_thread_default()
        try:
            address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
            connection = Gio.DBusConnection.new_for_address_sync(
                address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            for path, interface in ((SERVICE_PATH, "org.freedesktop.Secret.Service"),
                                    (COLLECTION_PATH, "org.freedesktop.Secret.Collection"),
                                    (ITEM_PATH, "org.freedesktop.Secret.Item")):
                connection.register_object(path, INTERFACES.lookup_interface(interface), self._method,
                                           self._property, None)
            reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "RequestName", GLib.Variant("(su)", (BUS_NAME, 4)),
                                         GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
            if reply.unpack()[0] != 1:  # not the primary owner
                raise RuntimeError("another Secret Service owns the name")
        except Exception as error:  # reported to the starting thread
            self._failure = error
            self._ready.set()
            return
        self._connection = connection
        self._ready.set()
        self._loop.run()
        connection.close_sync(None)

    def _property(self, connection, sender, path, interface, name):
        if name == "Collections":
            return GLib.Variant("ao", [COLLECTION_PATH])
        if name == "Locked":
            return GLib.Variant("b", False)
        return None

    def _method(self, connection, sender, path, interface, method, parameters, invocation):
        with self._lock:
            self.calls.append((path, method))
        if method == "OpenSession":
            algorithm = parameters.unpack()[0]
            if algorithm != "plain":
                invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported",
                                             "only plain sessions here")
                return
            invocation.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""), SESSION_PATH)))
        elif method == "SearchItems":
            found = [ITEM_PATH] if self.items_found else []
            invocation.return_value(GLib.Variant("(aoao)", (found, [])))
        elif method == "ReadAlias":
            invocation.return_value(GLib.Variant("(o)", (COLLECTION_PATH,)))
        elif method == "GetSecret":
            if self.secret_answer == "refused":
                invocation.return_dbus_error("org.freedesktop.Secret.Error.IsLocked", "the item is locked")
            elif self.secret_answer == "denied":
                invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "not for you")
            elif self.secret_answer == "other_session":
                # A secret encoded for a session this client never opened.
                invocation.return_value(GLib.Variant(
                    "((oayays))", ((SERVICE_PATH + "/session/other", b"", b"secret", "text/plain"),)))
            else:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "no answer chosen")
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
