// The adapter (adapter.h).
#include "wdmdriver/adapter.h"

#include "platform/kernel/debug_print.h"
#include "platform/kernel/rtl_string.h"
#include "wdmdriver/filter_pins.h"
#include "wdmdriver/topology_miniport.h"
#include "wdmdriver/usbdriver_link.h"
#include "wdmdriver/wave_miniport.h"

namespace {

// Binds a Port Class audio driver to a USB link and brings its two subdevices up. Driver entry
// registers the add-device routine, that routine registers the start routine, and the start
// obtains the link, then installs the wave and topology subdevices before joining their pins. The
// link record lives in the device extension and its pointer reaches both miniports, so it must
// outlast them. It is given back on a failed start or after Port Class has handled a stop.
WCHAR g_subdeviceNames[ADAPTER_NAME_CHARS];
PDRIVER_DISPATCH g_portClassPnp = nullptr; // Port Class's Plug and Play dispatch, which AdapterPnp wraps

void DriverReinitialize(PDRIVER_OBJECT, PVOID, ULONG) {}

void DriverUnload(PDRIVER_OBJECT) {
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "WDM DriverUnload >>>>>>\n");
}

// Port Class owns the adapter device's Plug and Play; once it has torn the subdevices down for a stop,
// nothing of the driver uses the link any more and its reference goes back.
NTSTATUS AdapterPnp(PDEVICE_OBJECT device, PIRP irp) {
    // Read before the request is passed on: Port Class may complete the IRP, after which its stack
    // location must not be touched.
    const bool stop = IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_STOP_DEVICE;
    const NTSTATUS status = g_portClassPnp(device, irp);
    if (stop)
        ReleaseUsbDriverInterface(AdapterLink(device));
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    // The extension size covers Port Class's own area plus the link record. With a smaller one,
    // AdapterLink would point past the end of the extension. Raise the subdevice limit before
    // installing a third subdevice.
    const NTSTATUS status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice,
                                               ADAPTER_MAX_SUBDEVICES, ADAPTER_EXTENSION_SIZE);
    IoRegisterDriverReinitialization(driverObject, DriverReinitialize, nullptr);
    return status;
}

// Port Class offers port events when a WaveCyclic port answers IID_IPortEvents.
NTSTATUS ProbePortEvents() {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status))
        return status;
    PVOID events = nullptr;
    // The port is never initialised; it exists only to be asked for the interface. A refusal
    // becomes STATUS_UNSUCCESSFUL, whereas a failed creation keeps its own status.
    status = port->QueryInterface(IID_IPortEvents, &events);
    if (NT_SUCCESS(status))
        static_cast<PPORTEVENTS>(events)->Release();
    port->Release();
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The two physical connections of the table whose pins are not negative; the first failure is the
// result.
NTSTATUS RegisterConnections(PDEVICE_OBJECT device, PUNKNOWN wave, PUNKNOWN topology) {
    // The topology miniport's GetDescription fills this table, so both subdevices must be
    // installed before this runs.
    const PhysicalConnectionTable& t = g_physicalConnections;
    NTSTATUS status = STATUS_SUCCESS;
    // The sign test also makes the casts to ULONG valid. A skipped connection leaves the status at
    // success, so the second is still tried. With the table's values, wave pin 1 feeds topology
    // pin 0, then topology pin 3 feeds wave pin 3.
    if (t.waveRenderBridge >= 0 && t.topologyWaveIn >= 0)
        status = PcRegisterPhysicalConnection(device, wave, static_cast<ULONG>(t.waveRenderBridge), topology,
                                              static_cast<ULONG>(t.topologyWaveIn));
    if (NT_SUCCESS(status) && t.topologyWaveOut >= 0 && t.waveCaptureBridge >= 0)
        status = PcRegisterPhysicalConnection(device, topology, static_cast<ULONG>(t.topologyWaveOut), wave,
                                              static_cast<ULONG>(t.waveCaptureBridge));
    return status;
}

} // namespace

NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PCWSTR name, REFCLSID portClassId,
                          REFCLSID miniportClassId, MiniportCreateFunction createMiniport,
                          PUNKNOWN adapterContext, PRESOURCELIST resourceList, REFIID,
                          PUNKNOWN* portUnknown) {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClassId);
    if (!NT_SUCCESS(status))
        return status;
    PUNKNOWN miniport = nullptr;
    status = createMiniport(&miniport, miniportClassId, nullptr, NonPagedPool);
    if (NT_SUCCESS(status)) {
        // Init has to come before registration, because it binds the miniport to the port that is
        // then exposed under the name.
        status = port->Init(deviceObject, irp, miniport, adapterContext, resourceList);
        if (NT_SUCCESS(status))
            status = PcRegisterSubdevice(deviceObject, name, port);
        if (NT_SUCCESS(status) && portUnknown != nullptr)
            status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(portUnknown));
        miniport->Release();
    }
    // Drops only the creation reference. After success, Port Class's registration and the caller's
    // IUnknown keep the port alive; after a failed Init, this lets it go.
    port->Release();
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList) {
    UsbLinkInterface* link = AdapterLink(deviceObject);
    NTSTATUS status = QueryUsbDriverInterface(deviceObject, link);
    // The only early return: no link was obtained. Later failures run on to the end, where the
    // ports and the link are released.
    if (!NT_SUCCESS(status))
        return status;
    status = ProbePortEvents();
    PUNKNOWN wavePort = nullptr;
    PUNKNOWN topologyPort = nullptr;
    PWCHAR waveName = g_subdeviceNames;
    if (NT_SUCCESS(status)) {
        // Stays 0 during installation and becomes 1 on success. The reset keeps a repeated start
        // from counting on to 2.
        link->Instance = 0;
        RtlStringCchPrintfW(waveName, ADAPTER_NAME_CHARS, u"%s_Wave%d", ADAPTER_PRODUCT_NAME,
                            static_cast<int>(ADAPTER_FILTER_NUMBER));
        // The cast only reinterprets the link pointer to fit the parameter, so the receiver must
        // cast it back to the link type.
        status = InstallSubdevice(deviceObject, irp, waveName, CLSID_PortWavePci, CLSID_PortWavePci,
                                  CreateMiniportWavePci, reinterpret_cast<PUNKNOWN>(link), resourceList,
                                  IID_IPortWavePci, &wavePort);
    }
    if (NT_SUCCESS(status)) {
        SIZE_T waveChars = 0;
        RtlStringCchLengthW(waveName, ADAPTER_NAME_CHARS, &waveChars);
        // "VESKA-2_Wave1" has 13 characters, so the topology name starts at index 14 and has 498
        // of the 512 characters left.
        PWCHAR topologyName = waveName + waveChars + 1;
        RtlStringCchPrintfW(topologyName, ADAPTER_NAME_CHARS - (waveChars + 1), u"%s_Mixer%d",
                            ADAPTER_PRODUCT_NAME, static_cast<int>(ADAPTER_FILTER_NUMBER));
        status = InstallSubdevice(deviceObject, irp, topologyName, CLSID_PortTopology, CLSID_PortTopology,
                                  CreateMiniportTopology, reinterpret_cast<PUNKNOWN>(link), nullptr,
                                  IID_IPortTopology, &topologyPort);
    }
    if (NT_SUCCESS(status) && wavePort != nullptr && topologyPort != nullptr)
        status = RegisterConnections(deviceObject, wavePort, topologyPort);
    // Reached on success and failure alike; a wave port obtained before the topology failed is
    // released here too.
    if (wavePort != nullptr)
        wavePort->Release();
    if (topologyPort != nullptr)
        topologyPort->Release();
    if (NT_SUCCESS(status)) {
        link->Instance += 1;
    } else {
        // Port Class tears down what was installed; nothing of it kept the link.
        ReleaseUsbDriverInterface(link);
    }
    IoRegisterDriverReinitialization(deviceObject->DriverObject, DriverReinitialize, nullptr);
    return status;
}

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                       PUNICODE_STRING registryPath) {
    const NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
    if (NT_SUCCESS(status)) {
        driverObject->DriverUnload = DriverUnload;
        // PcInitializeAdapterDriver fills the dispatch table, so the entry is saved after it and
        // before being replaced. Saving it after the replacement would make AdapterPnp call itself
        // without end.
        g_portClassPnp = driverObject->MajorFunction[IRP_MJ_PNP];
        driverObject->MajorFunction[IRP_MJ_PNP] = AdapterPnp;
    }
    IoRegisterDriverReinitialization(driverObject, DriverReinitialize, nullptr);
    return status;
}
