// The network and DNS settings pages in their frames: one page when narrow, both side by side
// when wide, with TUN on and a long bypass list so the rows show stored values.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

Rectangle {
    id: scene
    color: Theme.surface
    readonly property bool wide: width > 600

    SettingRowField { id: tun; field: "tun.enable" }
    SettingRowField { id: routeMode; field: "network.routeMode" }
    SettingRowField { id: listen; field: "dns.listen" }
    Component.onCompleted: {
        tun.write(true)
        routeMode.write("config")
        listen.write("127.0.0.1:1053")
    }

    Row {
        anchors.fill: parent
        spacing: 1
        CommonScaffold {
            width: scene.wide ? (scene.width - 1) / 2 : scene.width
            height: scene.height
            title: Texts.network
            body: Component { NetworkSettingPage {} }
        }
        CommonScaffold {
            visible: scene.wide
            width: (scene.width - 1) / 2
            height: scene.height
            title: "DNS"
            body: Component { DnsSettingPage {} }
        }
    }
}
