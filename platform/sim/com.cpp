// The COM control API (contract in platform/sim/com.h): class entries through the registry's control
// API, the accounting from the library's and the loader's internal state.
#include "platform/sim/com.h"

#include "platform/com/internal/com_state.h"
#include "platform/sim/pnp.h"
#include "platform/sim/registry.h"
#include "platform/win32/internal/loaded_modules.h"

namespace sim::com {
namespace {

std::string ClassKey(const std::string& classId) {
    return "\\Registry\\Machine\\Software\\Classes\\CLSID\\" + classId;
}

} // namespace

std::string imagePath(const std::string& imageFile) {
    // A leading '/' marks a full path, returned unchanged; anything else is joined to the image
    // folder, so "synth.dll" becomes the folder's path plus "/synth.dll". The empty test comes
    // first because front() on an empty string is undefined.
    return !imageFile.empty() && imageFile.front() == '/' ? imageFile
                                                          : sim::pnp::imageDirectory() + "/" + imageFile;
}

void registerServer(const std::string& classId, const std::string& imageFile, const std::string& className) {
    sim::registry::setString(ClassKey(classId), "", className);
    // The path is resolved now and stored in full, so the entry does not follow a later change of
    // the image folder.
    sim::registry::setString(ClassKey(classId) + "\\InprocServer32", "", imagePath(imageFile));
    sim::registry::setString(ClassKey(classId) + "\\InprocServer32", "ThreadingModel", "Both");
}

void unregisterServer(const std::string& classId) {
    sim::registry::deleteKey(ClassKey(classId));
}

std::vector<std::string> loadedModules(PEPROCESS process) {
    return platform::win32::LoadedModules(process);
}

std::vector<std::string> loadedServers(PEPROCESS process) {
    return platform::com::LoadedServers(process);
}

Live live() {
    // Filled by position: the three calls must stay in the order of Live's fields, as swapped
    // counts would still compile.
    return Live{platform::win32::LoadedModuleCount(), platform::com::LoadedServerCount(),
                platform::com::InitializedThreads()};
}

} // namespace sim::com
