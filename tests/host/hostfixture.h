// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef HOSTFIXTURE_H
#define HOSTFIXTURE_H

#include <QByteArray>

// A small home: two chargers that qualify for session tracking, one "evcharger" that does not (it has
// no pluggedIn state), two cars and a heat pump.
inline QByteArray homeThingsFile()
{
    // The three things with the evcharger interface are the chargers. The garage wallbox and the
    // carport charger have a pluggedIn state and make up the count in homeQualifyingChargers
    // below. Adding or removing a charger, or adding or dropping its pluggedIn state, means
    // changing that constant to match. The evChargerId and assignedCarId in chargingConfigurations
    // repeat the braced ids of the garage wallbox and the family car, so an id changed in the
    // things list must be changed there too. Only the garage wallbox starts with a state value: a
    // totalEnergyConsumed of 1000.0.
    return R"({
  "things": [
    { "id": "{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e81}", "name": "Garage wallbox",
      "thingClass": { "name": "wallbox", "interfaces": ["evcharger", "rfid"],
        "stateTypes": [ {"name": "pluggedIn", "type": "bool"}, {"name": "sessionEnergy", "type": "double"},
                        {"name": "totalEnergyConsumed", "type": "double"},
                        {"name": "authorizedUsername", "type": "QString"},
                        {"name": "authorizedDisplayName", "type": "QString"},
                        {"name": "authorizedTagHash", "type": "QString"} ],
        "actionTypes": [ {"name": "power", "paramTypes": [ {"name": "power", "type": "bool"} ]} ] },
      "states": { "totalEnergyConsumed": 1000.0 } },
    { "id": "{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e82}", "name": "Carport charger",
      "thingClass": { "name": "carport", "interfaces": ["evcharger"],
        "stateTypes": [ {"name": "pluggedIn", "type": "bool"}, {"name": "totalEnergyConsumed", "type": "double"} ] } },
    { "id": "{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e83}", "name": "Socket charger",
      "thingClass": { "name": "socket", "interfaces": ["evcharger"],
        "stateTypes": [ {"name": "sessionEnergy", "type": "double"} ] } },
    { "id": "{1a2b3c4d-0000-4000-8000-000000000001}", "name": "Family car",
      "thingClass": { "name": "car", "interfaces": ["electricvehicle"] } },
    { "id": "{1a2b3c4d-0000-4000-8000-000000000002}", "name": "Company car",
      "thingClass": { "name": "car", "interfaces": ["electricvehicle"] } },
    { "id": "{1a2b3c4d-0000-4000-8000-000000000003}", "name": "Heat pump",
      "thingClass": { "name": "heatpump", "interfaces": ["heatpump"],
        "stateTypes": [ {"name": "currentPower", "type": "double"} ] } }
  ],
  "chargingConfigurations": [ { "evChargerId": "{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e81}",
                                "assignedCarId": "{1a2b3c4d-0000-4000-8000-000000000001}" } ]
})";
}

// The chargers of homeThingsFile() that qualify.
constexpr int homeQualifyingChargers = 2;

#endif // HOSTFIXTURE_H
