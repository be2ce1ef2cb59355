// Atmosphere messages of the TESK codec: global VTEC ionosphere ZM006,
// regional troposphere ZM007 and regional satellite ionosphere ZM005, with
// their metadata kinds 6, 7 and 5 and the region models that ZM015 region
// definitions carry.
#pragma once

#include "tesk/tesk_types.h"

// Region models embedded in a tag-2 region definition.
int tesk_AddMetaRegSvIonoToRegionDefinition_tag2(BITBUF* buf, TESK_META_REGSVIONO* rec);
int tesk_AddMetaRegTropoToRegionDefinition_tag2(BITBUF* buf, int tag, TESK_HANDLE* handle);
