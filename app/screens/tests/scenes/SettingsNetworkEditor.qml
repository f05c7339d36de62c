// The Hosts row with its icon above the DNS page, and the nameserver policy editor open over it
// (a side sheet when wide, in place when narrow).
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

    PageStack {
        anchors.fill: parent
        initialItem: Item {
            HostsRow { id: hosts; width: parent.width }
            CommonScaffold {
                y: hosts.height
                width: parent.width
                height: parent.height - hosts.height
                title: "DNS"
                body: Component { DnsSettingPage {} }
            }
        }
    }
    Timer {
        interval: 200
        running: true
        onTriggered: {
            DialogHost.registerWindow(scene.Window.window)
            const row = scene.find(scene, "nameserverPolicyRow")
            if (row) row.delegate.activate(row)
        }
    }
}
