// The TUN route list's editor row (the page leaves it out while the route mode is bypassPrivate).
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    id: row
    objectName: "routeAddressRow"
    title: Texts.routeAddress
    subtitle: Texts.routeAddressDesc
    delegate: OpenDelegate {
        page: editorPage
        title: Texts.routeAddress
        maxWidth: 360
        blur: false
        implyLeading: true
    }
    Component {
        id: editorPage
        SettingListEditor { field: "tun.routeAddress"; title: Texts.routeAddress }
    }
}
