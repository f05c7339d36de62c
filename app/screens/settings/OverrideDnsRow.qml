// The switch that lets the app's DNS record replace the profile's DNS options.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

SettingSwitchRow {
    objectName: "overrideDnsRow"
    field: "overrideDns"
    title: Texts.overrideDns
    subtitle: Texts.overrideDnsDesc
}
