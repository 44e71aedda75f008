// The catalogue views now live with the model record.
#pragma once

#include "catalogue/catalogue.h"
