// The filters' own property handlers (filter_properties.h). Neither request is served yet: both
// answer STATUS_NOT_IMPLEMENTED, so that a client sees the property as not offered rather than a
// wrong answer.
#include "wdmdriver/filter_properties.h"

NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS PropertyHandler_ChannelConfig(PPCPROPERTY_REQUEST) {
    return STATUS_NOT_IMPLEMENTED;
}
