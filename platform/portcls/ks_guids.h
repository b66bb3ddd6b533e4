// Identifiers of the Kernel Streaming world that filter descriptions and formats name: format types,
// subtypes and specifiers, filter categories, node types, pin names and property and event sets, with
// the ids inside those sets that the audio filters use.
//
// Wave-format subtypes: every subtype that stands for a wave format tag shares bytes 2 to 15 with
// KSDATAFORMAT_SUBTYPE_WAVEFORMATEX and carries the tag in bytes 0 and 1 (the low 16 bits of Data1),
// so that a format's tag can be read from its subtype. No other identifier shares those 14 bytes.
#pragma once

#include "platform/kernel/nt_types.h"
#include "platform/portcls/wave_format.h"

// ---- format types, subtypes, specifiers -------------------------------------------------------------
// {C46ECB99-F1B3-4F69-A757-7734580A8E8A}
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {
    0xC46ECB99, 0xF1B3, 0x4F69, {0xA7, 0x57, 0x77, 0x34, 0x58, 0x0A, 0x8E, 0x8A}};

// The subtype of wave format tag `tag`: {EA04tttt-B02F-422E-8E3D-5CA0807A12B7}.
constexpr GUID KsWaveFormatSubtype(USHORT tag) {
    return {0xEA040000u | tag, 0xB02F, 0x422E, {0x8E, 0x3D, 0x5C, 0xA0, 0x80, 0x7A, 0x12, 0xB7}};
}
// The tag a wave-format subtype carries; false for any other identifier.
constexpr bool KsWaveFormatTagOf(const GUID& subtype, USHORT* tag) {
    const GUID base = KsWaveFormatSubtype(0);
    if ((subtype.Data1 & 0xFFFF0000u) != base.Data1 || subtype.Data2 != base.Data2 ||
        subtype.Data3 != base.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (subtype.Data4[i] != base.Data4[i])
            return false;
    *tag = static_cast<USHORT>(subtype.Data1 & 0xFFFFu);
    return true;
}

inline constexpr GUID KSDATAFORMAT_SUBTYPE_WAVEFORMATEX = KsWaveFormatSubtype(0);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = KsWaveFormatSubtype(WAVE_FORMAT_PCM);
// {E1DD291F-EEF9-40D9-B1CC-BF0A2C0AB378}
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = {
    0xE1DD291F, 0xEEF9, 0x40D9, {0xB1, 0xCC, 0xBF, 0x0A, 0x2C, 0x0A, 0xB3, 0x78}};

// {279824FF-A548-4BEC-A478-FC29656F8E6C}: a WAVEFORMATEX follows the format head.
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {
    0x279824FF, 0xA548, 0x4BEC, {0xA4, 0x78, 0xFC, 0x29, 0x65, 0x6F, 0x8E, 0x6C}};
// {BF318337-5C30-4BCA-AA37-B8404196C52B}: a KSDSOUND_BUFFERDESC follows the format head.
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = {
    0xBF318337, 0x5C30, 0x4BCA, {0xAA, 0x37, 0xB8, 0x40, 0x41, 0x96, 0xC5, 0x2B}};
// {0EB40150-E662-49D0-B0CF-572041C115C4}: nothing follows the format head.
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = {
    0x0EB40150, 0xE662, 0x49D0, {0xB0, 0xCF, 0x57, 0x20, 0x41, 0xC1, 0x15, 0xC4}};

// ---- filter categories (device interface classes of the filters) ----------------------------------
// {C5D58DEB-3871-4280-ADA4-962D582D896D}
inline constexpr GUID KSCATEGORY_AUDIO = {
    0xC5D58DEB, 0x3871, 0x4280, {0xAD, 0xA4, 0x96, 0x2D, 0x58, 0x2D, 0x89, 0x6D}};
// {24E7C66C-0F4D-42CD-B7A8-9EC2121CB7DC}
inline constexpr GUID KSCATEGORY_RENDER = {
    0x24E7C66C, 0x0F4D, 0x42CD, {0xB7, 0xA8, 0x9E, 0xC2, 0x12, 0x1C, 0xB7, 0xDC}};
// {62F3CC0A-0951-48C1-BA7C-6EC0EF2FDAEF}
inline constexpr GUID KSCATEGORY_CAPTURE = {
    0x62F3CC0A, 0x0951, 0x48C1, {0xBA, 0x7C, 0x6E, 0xC0, 0xEF, 0x2F, 0xDA, 0xEF}};
// {78F94E24-FBC2-419C-8BA9-B4097E7933A5}
inline constexpr GUID KSCATEGORY_TOPOLOGY = {
    0x78F94E24, 0xFBC2, 0x419C, {0x8B, 0xA9, 0xB4, 0x09, 0x7E, 0x79, 0x33, 0xA5}};

// ---- node types and pin categories ----------------------------------------------------------------
// {FEEFC2C3-1BF2-4E2E-A4BC-955DA7C5071B}
inline constexpr GUID KSNODETYPE_DAC = {
    0xFEEFC2C3, 0x1BF2, 0x4E2E, {0xA4, 0xBC, 0x95, 0x5D, 0xA7, 0xC5, 0x07, 0x1B}};
// {ABAA41AC-3227-4F51-81AF-80B83EBE883F}
inline constexpr GUID KSNODETYPE_ADC = {
    0xABAA41AC, 0x3227, 0x4F51, {0x81, 0xAF, 0x80, 0xB8, 0x3E, 0xBE, 0x88, 0x3F}};
// {DFF21CE1-F70F-11D0-B917-00A0C9223196}
inline constexpr GUID KSNODETYPE_SPEAKER = {
    0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {DFF21FE3-F70F-11D0-B917-00A0C9223196}
inline constexpr GUID KSNODETYPE_LINE_CONNECTOR = {
    0xDFF21FE3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {DFF21FE4-F70F-11D0-B917-00A0C9223196}
inline constexpr GUID KSNODETYPE_LEGACY_AUDIO_CONNECTOR = {
    0xDFF21FE4, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// ---- pin names --------------------------------------------------------------------------------------
// {185FEDFF-9905-11D1-95A9-00C04FB925D3}
inline constexpr GUID KSAUDFNAME_PC_SPEAKER = {
    0x185FEDFF, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// {185FEDFA-9905-11D1-95A9-00C04FB925D3}
inline constexpr GUID KSAUDFNAME_RECORDING_CONTROL = {
    0x185FEDFA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};

// ---- property and event sets ------------------------------------------------------------------------
// {39080C18-ADAA-4253-BDC0-110EB5F54920}
inline constexpr GUID KSPROPSETID_General = {
    0x39080C18, 0xADAA, 0x4253, {0xBD, 0xC0, 0x11, 0x0E, 0xB5, 0xF5, 0x49, 0x20}};
inline constexpr ULONG KSPROPERTY_GENERAL_COMPONENTID = 0;

// {E3F9BC15-E610-45B9-8A2C-0A3E18351F8F}
inline constexpr GUID KSPROPSETID_Audio = {
    0xE3F9BC15, 0xE610, 0x45B9, {0x8A, 0x2C, 0x0A, 0x3E, 0x18, 0x35, 0x1F, 0x8F}};
inline constexpr ULONG KSPROPERTY_AUDIO_CHANNEL_CONFIG = 3;
inline constexpr ULONG KSPROPERTY_AUDIO_VOLUMELEVEL = 4;
inline constexpr ULONG KSPROPERTY_AUDIO_MUX_SOURCE = 12;
inline constexpr ULONG KSPROPERTY_AUDIO_MUTE = 13;
inline constexpr ULONG KSPROPERTY_AUDIO_CPU_RESOURCES = 33;

// {BD0FC296-1080-42F7-B4B9-D0AD260D200E}: the type set of basic-support answers.
inline constexpr GUID KSPROPTYPESETID_General = {
    0xBD0FC296, 0x1080, 0x42F7, {0xB4, 0xB9, 0xD0, 0xAD, 0x26, 0x0D, 0x20, 0x0E}};

// {712A2B87-35F2-4CA9-85B4-7F0D4414D69B}
inline constexpr GUID KSEVENTSETID_PinCapsChange = {
    0x712A2B87, 0x35F2, 0x4CA9, {0x85, 0xB4, 0x7F, 0x0D, 0x44, 0x14, 0xD6, 0x9B}};
inline constexpr ULONG KSEVENT_PINCAPS_FORMATCHANGE = 0;
