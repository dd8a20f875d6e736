#include "scripting/ServerLuaEnvironment.h"

ServerLuaEnvironment::ServerLuaEnvironment() = default;

ServerLuaEnvironment::~ServerLuaEnvironment() = default;
