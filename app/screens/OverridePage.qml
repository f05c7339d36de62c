// The profile's overrides: Network, General (the thirteen general rows) and DNS, each opened at
// 360 without a blur.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Settings
import Veyra.Screens

Flickable {
    id: page
    objectName: "overridePage"
    contentHeight: column.implicitHeight
    clip: true

    Column {
        id: column
        width: page.width
        GlyphRow {
            objectName: "networkItem"
            width: column.width
            glyph: Icons.glyph(0xE6C7)
            title: Texts.network
            subtitle: Texts.networkDesc
            delegate: OpenDelegate { page: networkPage; title: Texts.network; maxWidth: 360; blur: false; implyLeading: true }
        }
        GlyphRow {
            objectName: "generalItem"
            width: column.width
            glyph: Icons.glyph(0xE116)
            title: Texts.general
            subtitle: Texts.generalDesc
            delegate: OpenDelegate { page: generalPage; title: Texts.general; maxWidth: 360; blur: false; implyLeading: false }
        }
        GlyphRow {
            objectName: "dnsItem"
            width: column.width
            glyph: Icons.glyph(0xE1E5)
            title: "DNS"
            subtitle: Texts.dnsDesc
            delegate: OpenDelegate { page: dnsPage; title: "DNS"; maxWidth: 360; blur: false; implyLeading: true }
        }
    }

    Component { id: networkPage; NetworkSettingPage {} }
    Component { id: generalPage; GeneralSettingPage {} }
    Component { id: dnsPage; DnsSettingPage {} }
}
