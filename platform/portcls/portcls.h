// Everything an adapter driver sees of Port Class, in one include.
#pragma once

#include "platform/portcls/adapter.h"
#include "platform/portcls/dma_channel.h"
#include "platform/portcls/filter_descriptor.h"
#include "platform/portcls/ks_guids.h"
#include "platform/portcls/ks_types.h"
#include "platform/portcls/miniport.h"
#include "platform/portcls/port.h"
#include "platform/portcls/service_group.h"
#include "platform/portcls/unknown.h"
#include "platform/portcls/wave_format.h"
