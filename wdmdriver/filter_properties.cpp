// The filters' own property handlers (filter_properties.h).
#include "wdmdriver/filter_properties.h"

#include "platform/portcls/ks_requests.h"
#include "wdmdriver/wave_miniport.h"

namespace {

// The wave filter's identity. The manufacturer is the multimedia manufacturer id 1 in its GUID form;
// product and name are the VESKA-2's own (the texts shown for them are registered outside the driver).
constexpr KSCOMPONENTID COMPONENT_ID = {
    {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}},
    {0x3F8C1A6E, 0x7D24, 0x4B95, {0xA0, 0xE3, 0xC6, 0xF7, 0x18, 0x2D, 0x5B, 0x9E}},
    {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {0xD5917B3C, 0x2E8A, 0x4F60, {0x9C, 0x1D, 0x4A, 0x7B, 0x3E, 0x85, 0x2F, 0x06}},
    1, // version
    2, // revision
};

} // namespace

NTSTATUS FillBasicSupport(PPCPROPERTY_REQUEST request, ULONG accessFlags, ULONG typeId) {
    constexpr ULONG full = sizeof(KSPROPERTY_DESCRIPTION);
    if (request->ValueSize >= full && typeId != BASIC_SUPPORT_FLAGS_ONLY) {
        KSPROPERTY_DESCRIPTION description{};
        description.AccessFlags = accessFlags;
        description.DescriptionSize = full;
        description.PropTypeSet.Set = KSPROPTYPESETID_General;
        description.PropTypeSet.Id = typeId;
        RtlCopyMemory(request->Value, &description, full);
        request->ValueSize = full;
        return STATUS_SUCCESS;
    }
    if (request->ValueSize >= sizeof(ULONG)) {
        RtlCopyMemory(request->Value, &accessFlags, sizeof accessFlags);
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (request->ValueSize == 0) {
        request->ValueSize = full;
        return STATUS_BUFFER_OVERFLOW;
    }
    request->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS ValidatePropertyValueSize(PPCPROPERTY_REQUEST request, ULONG valueSize, ULONG instanceSize) {
    if (request == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (valueSize != 0 && request->ValueSize == 0) { // a size query
        request->ValueSize = valueSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (valueSize == 0)
        status = STATUS_INVALID_PARAMETER;
    else if (request->ValueSize < valueSize || request->InstanceSize < instanceSize)
        status = STATUS_BUFFER_TOO_SMALL;
    else if (request->ValueSize == valueSize && request->Value != nullptr)
        status = STATUS_SUCCESS;
    if (status != STATUS_SUCCESS)
        request->ValueSize = 0;
    return status;
}

NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST request) {
    if (request->Verb == PCPROPERTY_ITEM_FLAG_BASICSUPPORT)
        return FillBasicSupport(request, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
                                BASIC_SUPPORT_FLAGS_ONLY);
    // A client that asks the size first gets it, one with a smaller buffer learns that it is too
    // small, and one with a larger buffer gets the record: the shared check's answers are passed on,
    // only a request without a value buffer is refused.
    const ULONG offered = request->ValueSize;
    NTSTATUS status = ValidatePropertyValueSize(request, sizeof(KSCOMPONENTID), 0);
    if (status == STATUS_UNSUCCESSFUL && request->Value != nullptr && offered > sizeof(KSCOMPONENTID))
        status = STATUS_SUCCESS;
    if (status == STATUS_UNSUCCESSFUL)
        status = STATUS_INVALID_PARAMETER;
    if (status != STATUS_SUCCESS)
        return status;
    RtlCopyMemory(request->Value, &COMPONENT_ID, sizeof COMPONENT_ID);
    request->ValueSize = sizeof(KSCOMPONENTID);
    return STATUS_SUCCESS;
}

NTSTATUS PropertyHandler_ChannelConfig(PPCPROPERTY_REQUEST request) {
    if (request->Verb != PCPROPERTY_ITEM_FLAG_SET || request->Value == nullptr ||
        request->ValueSize < sizeof(ULONG) || request->MajorTarget == nullptr)
        return STATUS_INVALID_PARAMETER;
    ULONG mask = 0;
    RtlCopyMemory(&mask, request->Value, sizeof mask);
    for (const SpeakerConfiguration& configuration : SPEAKER_CONFIGURATIONS) {
        if (configuration.mask != mask)
            continue;
        // The wave filter's nodes are the wave miniport's: its IMiniportWavePci is what Port Class holds.
        auto* miniport = static_cast<WaveMiniport*>(static_cast<IMiniportWavePci*>(request->MajorTarget));
        miniport->SetSpeakerConfiguration(mask, configuration.channels);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}
