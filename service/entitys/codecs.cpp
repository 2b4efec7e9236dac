// The JSON codecs of the records, compiled once.
#include "service/entitys/entitys.h"
#include "service/json/codec.h"

#define VESPRIN_ENTITYS_DEFINE_CODEC(R) ENTITY_JSON_CODEC_BODY(::service::entitys::R)
VESPRIN_ENTITYS_RECORDS(VESPRIN_ENTITYS_DEFINE_CODEC)
