// A settings-like list of rows (header, input, options, switch, radio, open rows) under a confirm
// dialog, with three notice cards where the message centre shows them.
import QtQuick
import Veyra.Widgets

Rectangle {
    id: scene
    color: Theme.surface

    SectionListView {
        anchors.fill: parent
        entries: DialogLayout.buildSectionRows(["port", "mode", "lan", "ipv6"], "General")
                 .concat(DialogLayout.buildSectionRows(["rule", "global"], "Outbound mode"))
                 .concat(DialogLayout.buildSectionRows([], "Empty section"))
        rowDelegate: ListItem {
            width: scene.width
            title: {
                switch (value) {
                case "port": return "Proxy port"
                case "mode": return "Log level"
                case "lan": return "Allow LAN"
                case "ipv6": return "IPv6 — a long title that has to wrap onto a second line in a narrow window"
                case "rule": return "Rule"
                default: return "Global"
                }
            }
            subtitle: value === "port" ? "7890" : value === "mode" ? "info" : value === "lan" ? "Allow connections from the local network" : null
            delegate: value === "lan" || value === "ipv6" ? switchDelegate
                    : value === "rule" || value === "global" ? radioDelegate : inputDelegate
            property SwitchDelegate switchDelegate: SwitchDelegate { value: parent && parent.title === "Allow LAN" }
            property RadioDelegate radioDelegate: RadioDelegate { value: "rule"; groupValue: "rule" }
            property InputDelegate inputDelegate: InputDelegate { title: "Proxy port"; value: "7890" }
        }
    }

    Column {
        x: 8
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: scene.width / 2 + 16
        spacing: 12
        Repeater {
            model: ["Profile updated", "Cannot reach the panel: connect failed: connection refused after three attempts, the last one at 10:42", "The current proxy group cannot be selected."]
            MessageCard { width: parent.width; text: modelData; progress: 1 }
        }
    }

    Timer {
        interval: 1
        running: true
        onTriggered: {
            DialogHost.registerWindow(scene.Window.window)
            DialogHost.showModernConfirmDialog("Make sure to reset every setting of this section to its default value?", "Reset", "确定", true)
        }
    }
}
