/*
 * Converts with htons on the way in and ntohs in hostOrderNum.
 */
#include "transport/framework/Port.h"

#include <arpa/inet.h>

Port::Port(portNumBits num) : fPortNum(htons(num)) {}

portNumBits Port::hostOrderNum() const { return ntohs(fPortNum); }
