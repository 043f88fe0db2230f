/*
 * Gives SetupModel its default destructor, defined out of line here.
 */
#include "SetupModel.h"

SetupModel::~SetupModel() = default;
