// The JSON codecs of the table, record and tag shapes, compiled once.
#include "service/entitys/site.h"
#include "service/entitys/table_function.h"
#include "service/json/codec.h"

#define VESPRIN_ENTITYS_DEFINE_SHAPE_CODEC(R) ENTITY_JSON_CODEC_BODY(::service::entitys::R)
VESPRIN_ENTITYS_SHAPES(VESPRIN_ENTITYS_DEFINE_SHAPE_CODEC)
