// The driver image loader: opens a service's image from the image directory, makes its driver object
// and runs DriverEntry; at unload runs DriverUnload, deletes the driver object and closes the image. The
// service table and the loaded images belong to the running machine and are used on the Plug and Play
// thread only; the image directory is a setting of the process.
#include "platform/kernel/internal/driver_loader.h"

#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/pnp_manager.h"
#include "platform/kernel/internal/registry_store.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/registry.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

namespace platform::loader {
namespace {

struct LoadedImage {
    std::u16string service;
    void* handle; // null for a built-in driver
    PDRIVER_OBJECT driver;
};

// Used on the Plug and Play thread only.
std::vector<Service> g_services;
std::vector<LoadedImage> g_images;

std::mutex g_settingLock; // guards g_imageDirectory
std::string g_imageDirectory;

std::u16string Fold(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return s;
}

std::string DefaultImageDirectory() {
    Dl_info info{};
    std::string dir = ".";
    if (dladdr(reinterpret_cast<void*>(&DefaultImageDirectory), &info) != 0 && info.dli_fname != nullptr) {
        const std::string path = info.dli_fname;
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos)
            dir = path.substr(0, slash);
    }
    return dir;
}

// The service key the driver's entry receives, with the image path recorded as Windows keeps it.
void RecordServiceKey(const Service& s) {
    const std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + s.name;
    std::lock_guard<std::mutex> guard(platform::reg::Lock());
    platform::reg::KeyPtr key = platform::reg::CreatePath(platform::reg::Root(), platform::reg::Split(path));
    std::u16string image = platform::utf16::FromUtf8(s.imageFile);
    image.push_back(0);
    platform::reg::SetValue(*key, u"ImagePath", REG_SZ, reinterpret_cast<const UCHAR*>(image.data()),
                            image.size() * sizeof(char16_t));
    platform::reg::Changed();
}

void UnloadImage(std::vector<LoadedImage>::iterator it) {
    LoadedImage image = *it;
    g_images.erase(it);
    platform::io::UnloadDriverObject(image.driver);
    if (image.handle != nullptr)
        dlclose(image.handle);
}

} // namespace

void SetImageDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> guard(g_settingLock);
    g_imageDirectory = directory;
}

std::string ImageDirectory() {
    {
        std::lock_guard<std::mutex> guard(g_settingLock);
        if (!g_imageDirectory.empty())
            return g_imageDirectory;
    }
    return DefaultImageDirectory();
}

void RegisterService(const Service& service) {
    auto it = std::find_if(g_services.begin(), g_services.end(),
                           [&](const Service& s) { return Fold(s.name) == Fold(service.name); });
    if (it != g_services.end())
        *it = service;
    else
        g_services.push_back(service);
}

const Service* FindService(const std::u16string& name) {
    for (const Service& s : g_services)
        if (Fold(s.name) == Fold(name))
            return &s;
    return nullptr;
}

const Service* MatchService(const std::vector<std::u16string>& ids) {
    for (const std::u16string& id : ids)
        for (const Service& s : g_services)
            for (const std::u16string& served : s.hardwareIds)
                if (Fold(served) == Fold(id))
                    return &s;
    return nullptr;
}

std::vector<Match> CompatibleServices(const std::vector<std::u16string>& ids) {
    std::vector<Match> out;
    for (const Service& s : g_services) {
        if (!s.hasPackage)
            continue;
        for (const std::u16string& id : ids) {
            const bool served = std::any_of(s.hardwareIds.begin(), s.hardwareIds.end(),
                                            [&](const std::u16string& h) { return Fold(h) == Fold(id); });
            if (served) {
                out.push_back({s, id});
                break;
            }
        }
    }
    return out;
}

PDRIVER_OBJECT LoadedDriver(const std::u16string& service) {
    for (const LoadedImage& image : g_images)
        if (Fold(image.service) == Fold(service))
            return image.driver;
    return nullptr;
}

PDRIVER_OBJECT Load(const std::u16string& service, NTSTATUS* status) {
    *status = STATUS_SUCCESS;
    if (PDRIVER_OBJECT loaded = LoadedDriver(service))
        return loaded;
    const Service* s = FindService(service);
    if (s == nullptr) {
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    if (s->builtInEntry != nullptr) {
        RecordServiceKey(*s);
        PDRIVER_OBJECT driver = platform::io::CreateDriverObject(s->name, s->builtInEntry, status);
        if (driver != nullptr)
            g_images.push_back({s->name, nullptr, driver});
        return driver;
    }
    // The image file lies in (or relative to) the image directory; an absolute path is taken as it is.
    const std::string file = !s->imageFile.empty() && s->imageFile[0] == '/'
                                 ? s->imageFile
                                 : ImageDirectory() + "/" + s->imageFile;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(handle, "DriverEntry"));
    if (entry == nullptr) {
        dlclose(handle);
        *status = STATUS_INVALID_IMAGE_FORMAT;
        return nullptr;
    }
    RecordServiceKey(*s);
    PDRIVER_OBJECT driver = platform::io::CreateDriverObject(s->name, entry, status);
    if (driver == nullptr) {
        dlclose(handle);
        return nullptr;
    }
    platform::io::RunDriverReinitialization(driver);
    g_images.push_back({s->name, handle, driver});
    return driver;
}

bool UnloadIfUnused(PDRIVER_OBJECT driver) {
    auto it = std::find_if(g_images.begin(), g_images.end(),
                           [driver](const LoadedImage& i) { return i.driver == driver; });
    if (it == g_images.end())
        return false;
    {
        std::lock_guard<std::mutex> guard(platform::io::DatabaseLock());
        if (driver->DeviceObject != nullptr)
            return false;
    }
    // A deleted device object that is still referenced (a file object, ObReferenceObject) may still
    // reach the driver's code: the image stays until its last one is freed (DriverIdle).
    DRIVER_OBJECT_PLATFORM* p = driver->Platform;
    p->unloadWanted.store(true); // sequentially consistent with DestroyDevice's count and look
    if (p->liveDevices.load() != 0)
        return false;
    UnloadImage(it);
    return true;
}

void DriverIdle(PDRIVER_OBJECT driver) {
    ObReferenceObject(driver);
    const bool posted = platform::pnp::PostToPnpThread([driver] {
        UnloadIfUnused(driver);
        ObDereferenceObject(driver);
    });
    if (!posted)
        ObDereferenceObject(driver);
}

NTSTATUS Unload(const std::u16string& service) {
    PDRIVER_OBJECT driver = LoadedDriver(service);
    if (driver == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    return UnloadIfUnused(driver) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
}

std::vector<std::u16string> LoadedServices() {
    std::vector<std::u16string> names;
    for (const LoadedImage& image : g_images)
        names.push_back(image.service);
    return names;
}

void UnloadAll() {
    // Newest first: a driver loaded for a child goes before its parent's.
    while (!g_images.empty())
        UnloadImage(g_images.end() - 1);
    g_services.clear();
}

} // namespace platform::loader
