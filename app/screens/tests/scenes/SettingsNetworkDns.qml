// The DNS page alone with its DNS mode dialog open (the stored mode is an older "hosts").
import QtQuick
import Veyra.Widgets
import Veyra.Settings

Rectangle {
    id: scene
    color: Theme.surface

    function find(item, name) {
        if (item.objectName === name) return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = find(item.children[i], name)
            if (found) return found
        }
        return null
    }

    SettingRowField { id: mode; field: "dns.enhancedMode" }
    Component.onCompleted: mode.write("hosts")

    CommonScaffold {
        anchors.fill: parent
        title: "DNS"
        body: Component { DnsSettingPage {} }
    }
    Timer {
        interval: 200
        running: true
        onTriggered: {
            DialogHost.registerWindow(scene.Window.window)
            const row = scene.find(scene, "dnsModeRow")
            if (row) row.delegate.activate(row)
        }
    }
}
