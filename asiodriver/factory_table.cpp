// The module's factory template table: its one class, created through AsioDirectSound::CreateInstance.
#include "asiodriver/asio_direct_sound.h"
#include "asiodriver/class_id.h"
#include "platform/com/kit_factory.h"

const CFactoryTemplate g_Templates[] = {
    {u"Asio 2.0", &CLSID_AsioDirectSound, &AsioDirectSound::CreateInstance, nullptr},
};
const int g_cTemplates = sizeof g_Templates / sizeof g_Templates[0];
