#include "platform/drive/UDisks2Drives.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/trace/Trace.h"

namespace lumetra::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kManagerPath = "/org/freedesktop/UDisks2";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr std::string_view kDriveInterface = "org.freedesktop.UDisks2.Drive";
constexpr std::string_view kBlockInterface = "org.freedesktop.UDisks2.Block";
constexpr std::string_view kFilesystemInterface = "org.freedesktop.UDisks2.Filesystem";
// How long udisks2 may take to list its objects.
constexpr int kListTimeoutMs = 30000;

struct DriveInfo {
    bool removable = false;
    bool mediaRemovable = false;
    bool optical = false;
    std::string connectionBus;
    std::string media;
    std::vector<std::string> mediaCompatibility;
};

struct BlockInfo {
    std::string drive;  // object path of its drive; "/" for none
    bool hintSystem = false;
    bool hintIgnore = false;
    std::string idLabel;
    std::string idUsage;
    std::string idType;
};

struct FilesystemInfo {
    std::vector<std::string> mountPoints;
};

// One udisks2 object as far as the player reads it, and what the watcher keeps about it.
struct ObjectInfo {
    std::optional<DriveInfo> drive;
    std::optional<BlockInfo> block;
    std::optional<FilesystemInfo> filesystem;

    std::int64_t arrival = 0;  // smaller: came earlier
    // Was seen mounted: once unmounted again it counts as gone until it is mounted again.
    bool wasMounted = false;
    // The path Filesystem.Mount returned; dropped as soon as MountPoints changes.
    std::string mountedAt;
    bool mounting = false;
    Clock::time_point nextMountAttempt{};
    std::chrono::seconds mountRetryPause = UDisks2Drives::kMountRetryPause;
    std::string lastMountProblem;

    bool Empty() const { return !drive && !block && !filesystem; }
    std::string MountPoint() const {
        if (filesystem && !filesystem->mountPoints.empty())
            return filesystem->mountPoints.front();
        return mountedAt;
    }
};

// ---- Reading GVariants ----

bool BoolOf(GVariant* value, bool fallback) {
    return g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) ? g_variant_get_boolean(value) != 0
                                                               : fallback;
}

std::string StringOf(GVariant* value) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(value, nullptr);
    return {};
}

std::vector<std::string> StringsOf(GVariant* value) {
    std::vector<std::string> strings;
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY))
        return strings;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const gchar* text = nullptr;
    while (g_variant_iter_next(&iter, "&s", &text)) strings.emplace_back(text);
    return strings;
}

// An array of byte strings (aay), each cut at its terminating NUL: how udisks2 gives paths,
// which need not be UTF-8.
std::vector<std::string> ByteStringsOf(GVariant* value) {
    std::vector<std::string> strings;
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING_ARRAY))
        return strings;
    const gsize count = g_variant_n_children(value);
    for (gsize i = 0; i < count; ++i) {
        GVariant* child = g_variant_get_child_value(value, i);
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(child, &size, 1));
        std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? size : 0);
        text.erase(std::min(text.find('\0'), text.size()));
        if (!text.empty())
            strings.push_back(std::move(text));
        g_variant_unref(child);
    }
    return strings;
}

void ApplyDrive(DriveInfo& drive, std::string_view name, GVariant* value) {
    if (name == "Removable")
        drive.removable = BoolOf(value, drive.removable);
    else if (name == "MediaRemovable")
        drive.mediaRemovable = BoolOf(value, drive.mediaRemovable);
    else if (name == "Optical")
        drive.optical = BoolOf(value, drive.optical);
    else if (name == "ConnectionBus")
        drive.connectionBus = StringOf(value);
    else if (name == "Media")
        drive.media = StringOf(value);
    else if (name == "MediaCompatibility")
        drive.mediaCompatibility = StringsOf(value);
}

void ApplyBlock(BlockInfo& block, std::string_view name, GVariant* value) {
    if (name == "Drive")
        block.drive = StringOf(value);
    else if (name == "HintSystem")
        block.hintSystem = BoolOf(value, block.hintSystem);
    else if (name == "HintIgnore")
        block.hintIgnore = BoolOf(value, block.hintIgnore);
    else if (name == "IdLabel")
        block.idLabel = StringOf(value);
    else if (name == "IdUsage")
        block.idUsage = StringOf(value);
    else if (name == "IdType")
        block.idType = StringOf(value);
}

// Applies one interface's properties (a{sv}) to `object`; `added`: the interface is new on it.
void ApplyInterface(ObjectInfo& object, std::string_view interface, GVariant* properties,
                    bool added) {
    if (interface == kDriveInterface && (added || object.drive)) {
        if (!object.drive)
            object.drive.emplace();
    } else if (interface == kBlockInterface && (added || object.block)) {
        if (!object.block)
            object.block.emplace();
    } else if (interface == kFilesystemInterface && (added || object.filesystem)) {
        if (!object.filesystem)
            object.filesystem.emplace();
    } else {
        return;  // an interface the player does not read, or one the object does not have
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        if (interface == kDriveInterface) {
            ApplyDrive(*object.drive, name, value);
        } else if (interface == kBlockInterface) {
            ApplyBlock(*object.block, name, value);
        } else if (std::string_view(name) == "MountPoints") {
            object.filesystem->mountPoints = ByteStringsOf(value);
            // udisks2 has spoken about the mount since: its word counts from now on.
            object.mountedAt.clear();
            if (!object.filesystem->mountPoints.empty())
                object.wasMounted = true;
        }
        g_variant_unref(value);
    }
}

void RemoveInterface(ObjectInfo& object, std::string_view interface) {
    if (interface == kDriveInterface)
        object.drive.reset();
    else if (interface == kBlockInterface)
        object.block.reset();
    else if (interface == kFilesystemInterface)
        object.filesystem.reset();
}

bool IsOpticalDrive(const DriveInfo& drive) {
    return drive.optical ||
           std::any_of(drive.mediaCompatibility.begin(), drive.mediaCompatibility.end(),
                       [](const std::string& media) { return media.starts_with("optical"); });
}

MediumKind KindOf(const DriveInfo& drive) {
    // A card keeps its flash_* media name in a USB card reader too.
    if (drive.connectionBus == "sdio" || drive.media.starts_with("flash_"))
        return MediumKind::MemoryCard;
    if (drive.connectionBus == "usb")
        return MediumKind::UsbStick;
    return MediumKind::Removable;
}

std::string MessageOf(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown";
    if (error != nullptr)
        g_error_free(error);
    return text;
}

}  // namespace

// ---- The watcher ----

class UDisks2Drives::Watcher {
  public:
    Watcher()
        : context_(g_main_context_new()),
          loop_(g_main_loop_new(context_, FALSE)),
          cancellable_(g_cancellable_new()) {
        thread_ = std::thread([this] { Run(); });
    }

    ~Watcher() {
        g_cancellable_cancel(cancellable_);
        Invoke([](Watcher& self) { g_main_loop_quit(self.loop_); });
        thread_.join();
        g_main_loop_unref(loop_);
        // Unrefs what is still queued (mount requests never run) through their destroy notify.
        g_main_context_unref(context_);
        g_object_unref(cancellable_);
    }

    std::vector<RemovableMedium> Present() const {
        std::lock_guard lock(mutex_);
        // Before the list, the signals may have told of later media but not of earlier ones.
        if (!listed_)
            return {};
        std::vector<std::pair<std::int64_t, RemovableMedium>> found;
        for (const auto& [path, object] : objects_) {
            if (auto medium = MediumOf(path, object))
                found.emplace_back(object.arrival, std::move(*medium));
        }
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<RemovableMedium> media;
        for (auto& entry : found) media.push_back(std::move(entry.second));
        return media;
    }

    void Mount(const std::string& id) {
        {
            std::lock_guard lock(mutex_);
            const auto found = objects_.find(id);
            if (found == objects_.end() || !MediumOf(id, found->second))
                return;
            ObjectInfo& object = found->second;
            if (!object.MountPoint().empty() || object.mounting ||
                Clock::now() < object.nextMountAttempt)
                return;
            object.mounting = true;
        }
        Invoke([id](Watcher& self) { self.CallMount(id); });
    }

    std::string Unavailable() const {
        std::lock_guard lock(mutex_);
        return unavailable_;
    }

  private:
    // Runs `work` on the watcher's thread.
    template <typename Work>
    void Invoke(Work work) {
        struct Call {
            Watcher* self;
            Work work;
        };
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* call = static_cast<Call*>(data);
                call->work(*call->self);
                return G_SOURCE_REMOVE;
            },
            new Call{this, std::move(work)},
            [](gpointer data) { delete static_cast<Call*>(data); });
    }

    void Run() {
        g_main_context_push_thread_default(context_);
        Connect();
        g_main_loop_run(loop_);
        if (connection_ != nullptr) {
            if (watch_ != 0)
                g_bus_unwatch_name(watch_);
            for (const guint subscription : subscriptions_)
                g_dbus_connection_signal_unsubscribe(connection_, subscription);
            g_signal_handlers_disconnect_by_data(connection_, this);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
            connection_ = nullptr;
        }
        // Let the unsubscriptions' own clean-ups run before the context goes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    void Connect() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable_, &error);
        if (address == nullptr) {
            SetUnavailable("no system bus: " + MessageOf(error));
            return;
        }
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable_, &error);
        g_free(address);
        if (connection_ == nullptr) {
            SetUnavailable("cannot reach the system bus: " + MessageOf(error));
            return;
        }
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
        g_signal_connect(connection_, "closed",
                         G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                             static_cast<Watcher*>(self)->Lost("the system bus closed");
                         }),
                         this);
        // Signals first, then the list: what changes after the list was made arrives after it.
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            connection_, kService, kObjectManager, nullptr, kManagerPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Watcher::OnManagerSignal, this, nullptr));
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            connection_, kService, kPropertiesInterface, "PropertiesChanged", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Watcher::OnPropertiesChanged, this, nullptr));
        // Starting udisks2 where it is not running yet is what a desktop does too.
        watch_ = g_bus_watch_name_on_connection(
            connection_, kService, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                static_cast<Watcher*>(self)->ListObjects();
            },
            [](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<Watcher*>(self)->Lost("udisks2 is not on the system bus");
            },
            this, nullptr);
    }

    void ListObjects() {
        g_dbus_connection_call(
            connection_, kService, kManagerPath, kObjectManager, "GetManagedObjects", nullptr,
            G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, kListTimeoutMs, cancellable_,
            [](GObject* source, GAsyncResult* result, gpointer self) {
                GError* error = nullptr;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply == nullptr) {
                    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                        static_cast<Watcher*>(self)->Lost("udisks2 does not list its drives: " +
                                                          MessageOf(error));
                    else
                        g_error_free(error);
                    return;
                }
                static_cast<Watcher*>(self)->TakeList(reply);
                g_variant_unref(reply);
            },
            this);
    }

    void TakeList(GVariant* reply) {
        std::lock_guard lock(mutex_);
        std::map<std::string, ObjectInfo> listed;
        std::vector<ObjectInfo*> unseen;
        GVariant* objects = g_variant_get_child_value(reply, 0);
        GVariantIter iter;
        g_variant_iter_init(&iter, objects);
        const gchar* path = nullptr;
        GVariant* interfaces = nullptr;
        while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
            // What the watcher knew of an object that stays (its arrival, its mount) stays too.
            ObjectInfo object;
            if (const auto known = objects_.find(path); known != objects_.end()) {
                object = known->second;
                object.drive.reset();
                object.block.reset();
                object.filesystem.reset();
            }
            AddInterfaces(object, interfaces);
            g_variant_unref(interfaces);
            if (object.Empty())
                continue;
            const bool known = objects_.contains(path);
            ObjectInfo& kept = listed[path] = std::move(object);
            if (!known)
                unseen.push_back(&kept);
        }
        g_variant_unref(objects);
        // An object the signals never told of was there before the watcher listened: it came
        // before every object they told of, in the order of the list.
        earliest_ -= static_cast<std::int64_t>(unseen.size());
        for (std::size_t i = 0; i < unseen.size(); ++i)
            unseen[i]->arrival = earliest_ + static_cast<std::int64_t>(i);
        objects_ = std::move(listed);
        listed_ = true;
        unavailable_.clear();
    }

    static void AddInterfaces(ObjectInfo& object, GVariant* interfaces) {
        GVariantIter iter;
        g_variant_iter_init(&iter, interfaces);
        const gchar* interface = nullptr;
        GVariant* properties = nullptr;
        while (g_variant_iter_next(&iter, "{&s@a{sv}}", &interface, &properties)) {
            ApplyInterface(object, interface, properties, true);
            g_variant_unref(properties);
        }
    }

    static void OnManagerSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* signal, GVariant* parameters, gpointer data) {
        auto* self = static_cast<Watcher*>(data);
        std::lock_guard lock(self->mutex_);
        const std::string_view name = signal;
        if (name == "InterfacesAdded" &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
            const gchar* path = nullptr;
            GVariant* interfaces = nullptr;
            g_variant_get(parameters, "(&o@a{sa{sv}})", &path, &interfaces);
            auto [entry, added] = self->objects_.try_emplace(path);
            if (added)
                entry->second.arrival = ++self->arrivals_;
            AddInterfaces(entry->second, interfaces);
            g_variant_unref(interfaces);
            if (entry->second.Empty())
                self->objects_.erase(entry);
        } else if (name == "InterfacesRemoved" &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)"))) {
            const gchar* path = nullptr;
            GVariant* interfaces = nullptr;
            g_variant_get(parameters, "(&o@as)", &path, &interfaces);
            if (const auto found = self->objects_.find(path); found != self->objects_.end()) {
                for (const std::string& interface : StringsOf(interfaces))
                    RemoveInterface(found->second, interface);
                if (found->second.Empty())
                    self->objects_.erase(found);
            }
            g_variant_unref(interfaces);
        }
    }

    static void OnPropertiesChanged(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                    const gchar*, GVariant* parameters, gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)")))
            return;
        auto* self = static_cast<Watcher*>(data);
        std::lock_guard lock(self->mutex_);
        const auto found = self->objects_.find(path);
        if (found == self->objects_.end())
            return;
        // udisks2 sends the new values; a property only named as invalidated is not asked for.
        const gchar* interface = nullptr;
        GVariant* changed = nullptr;
        GVariant* invalidated = nullptr;
        g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, &invalidated);
        ApplyInterface(found->second, interface, changed, false);
        g_variant_unref(changed);
        g_variant_unref(invalidated);
    }

    void CallMount(const std::string& id) {
        if (connection_ == nullptr) {
            MountFailed(id, "no connection to udisks2");
            return;
        }
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "auth.no_user_interaction",
                              g_variant_new_boolean(TRUE));
        struct Request {
            Watcher* self;
            std::string id;
        };
        g_dbus_connection_call(
            connection_, kService, id.c_str(), std::string(kFilesystemInterface).c_str(), "Mount",
            g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
            static_cast<int>(std::chrono::milliseconds(kMountTimeout).count()), cancellable_,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Request> request(static_cast<Request*>(data));
                GError* error = nullptr;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply == nullptr) {
                    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                        g_error_free(error);
                        return;  // the watcher is stopping
                    }
                    request->self->MountFailed(request->id, MessageOf(error));
                    return;
                }
                const gchar* mountPoint = nullptr;
                g_variant_get(reply, "(&s)", &mountPoint);
                request->self->Mounted(request->id, mountPoint);
                g_variant_unref(reply);
            },
            new Request{this, id});
    }

    void Mounted(const std::string& id, const std::string& mountPoint) {
        std::lock_guard lock(mutex_);
        const auto found = objects_.find(id);
        if (found == objects_.end())
            return;  // taken out meanwhile
        ObjectInfo& object = found->second;
        object.mounting = false;
        object.mountRetryPause = kMountRetryPause;
        object.lastMountProblem.clear();
        if (object.MountPoint().empty())
            object.mountedAt = mountPoint;
        object.wasMounted = true;
        Trace("medium", "mounted " + Label(object) + " at " + mountPoint);
    }

    void MountFailed(const std::string& id, const std::string& problem) {
        std::lock_guard lock(mutex_);
        const auto found = objects_.find(id);
        if (found == objects_.end())
            return;
        ObjectInfo& object = found->second;
        object.mounting = false;
        const std::chrono::seconds pause = object.mountRetryPause;
        object.mountRetryPause = std::min(pause * 2, kMaxMountRetryPause);
        object.nextMountAttempt = Clock::now() + pause;
        if (problem != object.lastMountProblem) {
            object.lastMountProblem = problem;
            Trace("disc-probe", Label(object) + " mount failed: " + problem + "; next try in " +
                                    std::to_string(pause.count()) + " s");
        }
    }

    // udisks2 went away, or never came: nothing is present until it lists its objects again.
    void Lost(const std::string& reason) {
        std::lock_guard lock(mutex_);
        objects_.clear();
        listed_ = false;
        unavailable_ = reason;
    }

    void SetUnavailable(const std::string& reason) {
        std::lock_guard lock(mutex_);
        unavailable_ = reason;
    }

    static std::string Label(const ObjectInfo& object) {
        return object.block && !object.block->idLabel.empty() ? object.block->idLabel
                                                              : std::string("(no label)");
    }

    // The medium `object` offers, if it is one the player may take. Called with the lock held.
    std::optional<RemovableMedium> MediumOf(const std::string& path,
                                            const ObjectInfo& object) const {
        if (!object.block || !object.filesystem || object.block->idUsage != "filesystem")
            return std::nullopt;
        if (object.block->hintSystem || object.block->hintIgnore)
            return std::nullopt;
        const auto drive = objects_.find(object.block->drive);
        if (drive == objects_.end() || !drive->second.drive)
            return std::nullopt;
        const DriveInfo& info = *drive->second.drive;
        if (!(info.removable || info.mediaRemovable) || IsOpticalDrive(info))
            return std::nullopt;
        RemovableMedium medium;
        medium.id = path;
        medium.kind = KindOf(info);
        medium.label = object.block->idLabel;
        medium.fileSystem = object.block->idType;
        medium.mountPoint = object.MountPoint();
        if (medium.mountPoint.empty()) {
            if (object.wasMounted)
                return std::nullopt;  // unmounted: gone, as a disc taken out
            medium.mountFailed = !object.mounting && Clock::now() < object.nextMountAttempt;
        }
        return medium;
    }

    GMainContext* context_;
    GMainLoop* loop_;
    GCancellable* cancellable_;
    std::thread thread_;
    // Only the watcher's thread uses these.
    GDBusConnection* connection_ = nullptr;
    std::vector<guint> subscriptions_;
    guint watch_ = 0;

    mutable std::mutex mutex_;
    std::map<std::string, ObjectInfo> objects_;
    std::int64_t arrivals_ = 0;  // the last arrival the signals told of
    std::int64_t earliest_ = 0;  // the first arrival the lists told of
    bool listed_ = false;        // the objects were listed since udisks2 last appeared
    std::string unavailable_;
};

// ---- UDisks2Drives ----

UDisks2Drives::UDisks2Drives() = default;
UDisks2Drives::~UDisks2Drives() = default;

void UDisks2Drives::Start() {
    if (!watcher_)
        watcher_ = std::make_unique<Watcher>();
}

std::vector<RemovableMedium> UDisks2Drives::Present() const {
    return watcher_ ? watcher_->Present() : std::vector<RemovableMedium>();
}

void UDisks2Drives::Mount(const std::string& id) {
    if (watcher_)
        watcher_->Mount(id);
}

std::string UDisks2Drives::Unavailable() const {
    return watcher_ ? watcher_->Unavailable() : std::string();
}

}  // namespace lumetra::platform
