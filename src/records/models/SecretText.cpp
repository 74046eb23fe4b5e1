#include "records/models/SecretText.h"

#include <ostream>

namespace orvik::records
{

std::ostream& operator<<(std::ostream& out, const SecretText& secret)
{
    return out << secret.ToString();
}

} // namespace orvik::records
