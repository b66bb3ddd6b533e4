// The test adapter's driver routines and control API (test_adapter.h). Kernel code of the image.
#include "tests/platform_portcls/test_adapter.h"
#include "tests/platform_portcls/test_miniports.h"

#include "platform/kernel/pnp.h"

namespace pctest {
namespace detail {
namespace {

// Atomic because reports also come from the DPC thread that runs the service group, while a test
// thread may be setting or clearing the sink.
std::atomic<EventSink> g_sink{nullptr};

// The adapter device started last and the physical device object added last (one at a time in the
// tests); written on the Plug and Play thread.
std::atomic<PDEVICE_OBJECT> g_device{nullptr};
// Kept only so that Register can offer a device that is not an adapter device
// (Extra::NotAnAdapter).
std::atomic<PDEVICE_OBJECT> g_pdo{nullptr};

// The driver's part of the adapter device's extension, after Port Class's.
struct AdapterData {
    AdapterContext context;
};

// Valid only for a device made through AddDevice below, which asks for
// PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterData) bytes. The first part belongs to Port
// Class, so the adapter's record starts right behind it.
AdapterData* DataOf(PDEVICE_OBJECT device) {
    return reinterpret_cast<AdapterData*>(static_cast<UCHAR*>(device->DeviceExtension) +
                                          PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

// A port of classId bound to a new miniport on device; *port null on failure.
NTSTATUS NewBoundPort(PDEVICE_OBJECT device, PIRP irp, REFCLSID classId,
                      PUNKNOWN (*create)(const AdapterContext*), PRESOURCELIST resources, PPORT* port) {
    *port = nullptr;
    NTSTATUS status = PcNewPort(port, classId);
    if (!NT_SUCCESS(status))
        return status;
    // One address goes two ways: to the miniport's constructor as the expected value, and through
    // the port's Init as the adapter "unknown". The miniport compares the two when its own Init
    // runs.
    const AdapterContext* context = &DataOf(device)->context;
    PUNKNOWN miniport = create(context);
    status = miniport != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (miniport != nullptr) {
        // The cast only carries the address through the PUNKNOWN parameter. The context has no
        // vtable, so a call to AddRef, Release or QueryInterface on it would jump through the
        // record's own bytes.
        status = (*port)->Init(device, irp, miniport,
                               reinterpret_cast<PUNKNOWN>(const_cast<AdapterContext*>(context)), resources);
        // Gives back the creation reference whether Init succeeded or not. From here the miniport
        // lives only by references that others took, so after a failed Init its destructor cleans
        // up what Init had acquired.
        miniport->Release();
    }
    // The caller gets either a bound port it must release or null, never a port whose Init failed.
    if (!NT_SUCCESS(status)) {
        (*port)->Release();
        *port = nullptr;
    }
    return status;
}

// Creates, binds and registers one subdevice; *unknown receives the port's IUnknown.
NTSTATUS Install(PDEVICE_OBJECT device, PIRP irp, PCWSTR name, REFCLSID classId,
                 PUNKNOWN (*create)(const AdapterContext*), PRESOURCELIST resources, PUNKNOWN* unknown) {
    PPORT port = nullptr;
    NTSTATUS status = NewBoundPort(device, irp, classId, create, resources, &port);
    if (!NT_SUCCESS(status))
        return status;
    status = PcRegisterSubdevice(device, name, port);
    if (NT_SUCCESS(status))
        status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(unknown));
    // Drops the local reference on success and failure alike. On success *unknown has its own from
    // QueryInterface; when registration fails it is not written, which is why StartDevice sets its
    // pointers to null first.
    port->Release();
    return status;
}

// Runs as a chain: each step is tried only while status is a success, so the first failure is what
// the start returns. If the topology subdevice fails, for example, no connection is registered,
// the wave reference is still released and "start failed" is reported.
NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    DataOf(device)->context.magic = 0x41445054; // "TPDA"
    PPORT probe = nullptr;
    NTSTATUS status = PcNewPort(&probe, CLSID_PortWaveCyclic);
    if (NT_SUCCESS(status)) {
        PVOID events = nullptr;
        // The probe port is never bound to a miniport; it only has to answer the interface. If it
        // does not, the start fails before any subdevice is installed.
        if (NT_SUCCESS(probe->QueryInterface(IID_IPortEvents, &events)))
            static_cast<PPORTEVENTS>(events)->Release();
        else
            status = STATUS_UNSUCCESSFUL;
        probe->Release();
    }
    PUNKNOWN wave = nullptr;
    PUNKNOWN topology = nullptr;
    if (NT_SUCCESS(status))
        status = Install(device, irp, kWaveName, CLSID_PortWavePci, CreateWaveMiniport, resources, &wave);
    if (NT_SUCCESS(status))
        status = Install(device, irp, kTopologyName, CLSID_PortTopology, CreateTopologyMiniport, nullptr,
                         &topology);
    // Both subdevices must be registered before they can be connected. Each connection runs from
    // an outgoing pin to an incoming one: wave pin 1 and topology pin 3 are declared
    // KSPIN_DATAFLOW_OUT, topology pin 0 and wave pin 3 KSPIN_DATAFLOW_IN.
    if (NT_SUCCESS(status))
        status = PcRegisterPhysicalConnection(device, wave, 1, topology, 0);
    if (NT_SUCCESS(status))
        status = PcRegisterPhysicalConnection(device, topology, 3, wave, 3);
    // Outside the success checks, because the wave subdevice may have been installed before a
    // later step failed.
    if (wave != nullptr)
        wave->Release();
    if (topology != nullptr)
        topology->Release();
    // Null after a failed start, so that Register answers STATUS_DEVICE_NOT_CONNECTED instead of
    // using the device.
    g_device = NT_SUCCESS(status) ? device : nullptr;
    Report(NT_SUCCESS(status) ? "start" : "start failed");
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    g_pdo = pdo;
    // The limit of 2 is used up by the wave and topology subdevices, which is what
    // Extra::OneTooMany relies on; raising it changes that check.
    return PcAddAdapterDevice(driver, pdo, StartDevice, 2,
                              PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterData));
}

void DriverUnload(PDRIVER_OBJECT) {
    g_device = nullptr;
    Report("unload");
}

} // namespace

void Report(const char* event) {
    // Loaded once, so a concurrent SetEventSink(nullptr) cannot turn the pointer null between the
    // test and the call. A report already past the load still goes to the old sink.
    if (EventSink sink = g_sink.load())
        sink(event);
}

} // namespace detail

using namespace detail;

void SetEventSink(EventSink sink) {
    g_sink = sink;
}

State Current() {
    State s{};
    s.miniports = g_miniports;
    s.sinks = g_sinks;
    // Also true before any Init has run, since only a mismatch sets the flag.
    s.contextPassedThrough = !g_contextMismatch;
    WaveHold hold{};
    // Only the miniport is referenced by the hold. Its port, group and DMA channel are borrowed
    // and stay valid through the miniport's own references, so they are used before the Release
    // below.
    if (CurrentWave(&hold)) {
        s.waveReady = true;
        s.dmaAdapter = hold.dma->GetAdapterObject();
        s.dmaBuffer = hold.dma->SystemAddress();
        s.dmaBufferBytes = hold.dma->AllocatedBufferSize();
        hold.miniport->Release();
    }
    return s;
}

bool Notify() {
    WaveHold hold{};
    if (!CurrentWave(&hold))
        return false;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    hold.port->Notify(hold.group);
    KeLowerIrql(irql);
    // Released only after the IRQL is back down: if a stop has dropped the other references
    // meanwhile, this one runs the miniport's destructor, which frees the DMA buffer and releases
    // the port.
    hold.miniport->Release();
    return true;
}

// Works in two passes: the first switch makes the extra port for the cases that need one, the
// second does the registration under test. A failure in the first pass skips the second and is
// returned as it is.
NTSTATUS Register(Extra what) {
    PDEVICE_OBJECT device = g_device;
    WaveHold hold{};
    // The order matters: with no device CurrentWave is not called, so the early return has no
    // reference to give back.
    if (device == nullptr || !CurrentWave(&hold))
        return STATUS_DEVICE_NOT_CONNECTED;
    PPORT extra = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    switch (what) {
    case Extra::SameNameAgain:
    case Extra::OneTooMany:
    case Extra::NameTooLong:
    case Extra::ConnectUnregistered:
        status = NewBoundPort(device, nullptr, CLSID_PortTopology, CreateTopologyMiniport, nullptr, &extra);
        break;
    case Extra::UnboundPort:
        status = PcNewPort(&extra, CLSID_PortTopology);
        break;
    // The remaining cases register the wave port itself and need no extra one.
    default:
        break;
    }
    if (NT_SUCCESS(status)) {
        // Room for one character too many and the terminator. With a limit of 63 the array has 65
        // elements, the loop fills 0 to 63 with 64 characters, and element 64 keeps its zero.
        WCHAR longName[PC_SUBDEVICE_NAME_CHARS + 2] = {};
        for (ULONG i = 0; i <= PC_SUBDEVICE_NAME_CHARS; ++i)
            longName[i] = u'x'; // one character more than a name may have
        switch (what) {
        case Extra::SameNameAgain:
            status = PcRegisterSubdevice(device, kWaveName, extra);
            break;
        case Extra::SamePortAgain:
            status = PcRegisterSubdevice(device, u"PcTest_Other", hold.port);
            break;
        case Extra::UnboundPort:
        case Extra::OneTooMany:
            status = PcRegisterSubdevice(device, u"PcTest_Other", extra);
            break;
        case Extra::NotAnAdapter:
            status = PcRegisterSubdevice(g_pdo.load(), kWaveName, hold.port);
            break;
        case Extra::EmptyName:
            status = PcRegisterSubdevice(device, u"", hold.port);
            break;
        case Extra::NameTooLong:
            status = PcRegisterSubdevice(device, longName, extra);
            break;
        case Extra::ConnectUnregistered:
            // The extra port is bound and both pin numbers exist, so the missing registration is
            // the only thing wrong with the call.
            status = PcRegisterPhysicalConnection(device, hold.port, 1, extra, 0);
            break;
        }
    }
    if (extra != nullptr)
        extra->Release();
    hold.miniport->Release();
    return status;
}

} // namespace pctest

// C linkage and default visibility keep the entry point under its plain name among the shared
// library's exported symbols.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                       PUNICODE_STRING registryPath) {
    const NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, pctest::detail::AddDevice);
    // Set after PcInitializeAdapterDriver, which fills in the driver object itself, so that this
    // routine is the one that stays.
    if (NT_SUCCESS(status))
        driver->DriverUnload = pctest::detail::DriverUnload;
    return status;
}
