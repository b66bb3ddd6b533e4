// Control API of the component object model's side of the platform, for the rig and tests: the class
// entries an installer writes for an in-process server, and what processes hold loaded (images through
// LoadLibraryA, servers through CoCreateInstance) and initialised.
#pragma once

#include "platform/kernel/io_types.h"

#include <cstddef>
#include <string>
#include <vector>

namespace sim::com {

// The class entry of an in-process server, as its installer writes it into the machine's registry:
// "\Registry\Machine\Software\Classes\CLSID\<classId>" with the class's name as default value, and its
// "InprocServer32" subkey with the server image's full path as default value and "ThreadingModel"
// "Both". classId in the form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; imageFile a file in the image
// folder (sim::pnp::imageDirectory()) or a full path.
void registerServer(const std::string& classId, const std::string& imageFile, const std::string& className);
// Deletes the class entry.
void unregisterServer(const std::string& classId);
// The full path registerServer writes for imageFile.
std::string imagePath(const std::string& imageFile);

// The images process holds loaded (full paths, in load order) and the servers' images among them.
std::vector<std::string> loadedModules(PEPROCESS process);
std::vector<std::string> loadedServers(PEPROCESS process);

struct Live {
    std::size_t modules;            // images loaded, once per process that holds them
    std::size_t servers;            // server images the library holds loaded, once per process
    std::size_t initializedThreads; // CoInitialize not yet undone
};
Live live();

} // namespace sim::com
