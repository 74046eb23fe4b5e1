#include "discovery/scan/CidrScan.h"

#include <ostream>

namespace orvik::discovery
{

std::string CidrScanProgress::ToString() const
{
    return "CidrScanProgress { Cidr = " + Cidr + ", Scanned = " + std::to_string(Scanned) +
           ", Total = " + std::to_string(Total) + ", Found = " + std::to_string(Found) + " }";
}

std::ostream& operator<<(std::ostream& out, const CidrScanProgress& progress)
{
    return out << progress.ToString();
}

} // namespace orvik::discovery
