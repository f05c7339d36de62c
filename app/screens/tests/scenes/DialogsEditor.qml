// The key/value editor with a few pairs under the input dialog, and the toast at the bottom.
import QtQuick
import Veyra.Widgets

Rectangle {
    id: scene
    color: Theme.surface

    KeyValueEditor {
        anchors.fill: parent
        title: "Hosts"
        pairs: true
        items: [{ key: "localhost", value: "127.0.0.1" }, { key: "router.lan", value: "192.168.1.1" },
                { key: "a-rather-long-host-name.example.internal", value: "10.0.0.1" }]
        subtitleBuilder: (item) => item.value
    }

    Timer {
        interval: 1
        running: true
        onTriggered: {
            DialogHost.registerWindow(scene.Window.window)
            DialogHost.showCommonDialog(input, { title: "Proxy port", value: "7891", suffixText: "s", resetValue: "7890" })
            DialogHost.showToast("Copied to the clipboard")
        }
    }
    Component { id: input; InputDialog {} }
}
