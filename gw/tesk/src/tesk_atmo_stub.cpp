// Region models embedded in ZM015 definitions: refused as an unsupported
// model until the regional model readers and writers take their place.
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_region.h"
#include "tesk_bits/tesk_result.h"

int tesk_AddMetaRegTropoToRegionDefinition_tag2(BITBUF*, int, TESK_HANDLE*) { return TESK_ERR_MODEL; }
int GetMetaRegTropoFromZM015(BITBUF*, TESK_HANDLE*) { return TESK_ERR_MODEL; }
