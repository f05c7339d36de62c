// One provider row: its name; the time since its update with its entry count; its usage when
// it has one; the Upload chip, and Sync for an HTTP provider; a progress ring while updating.
// `provider`: a row of ProvidersPageModel; `uploadAction` and `syncAction` take its name.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veyra.Widgets

Item {
    id: item
    property var provider: ({})
    property var uploadAction: null
    property var syncAction: null
    readonly property string name: provider.name || ""

    implicitHeight: column.implicitHeight + 8 + 16
    Accessible.role: Accessible.ListItem
    Accessible.name: name

    Column {
        id: column
        anchors.left: parent.left
        anchors.right: trailing.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 0
        Text {
            objectName: "providerName"
            width: parent.width
            text: item.name
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyLarge
            color: Theme.onSurface
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item { width: 1; height: 4 }
        Text {
            objectName: "providerInfo"
            width: parent.width
            text: item.provider.info || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium
            color: Theme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item { width: 1; height: 4 }
        SubscriptionInfoView {
            width: parent.width
            info: item.provider.subscriptionInfo || null
        }
        Item { width: 1; height: 8 }
        Flow {
            width: parent.width
            spacing: 12
            CommonChip {
                objectName: "uploadChip"
                label: Texts.upload || "Upload"
                avatar: Icons.glyph(0xE695)
                pressAction: () => { if (typeof item.uploadAction === "function") item.uploadAction(item.name) }
            }
            CommonChip {
                objectName: "syncChip"
                visible: item.provider.canSync === true
                label: Texts.sync || "Sync"
                avatar: Icons.glyph(0xE62F)
                pressAction: () => { if (typeof item.syncAction === "function") item.syncAction(item.name) }
            }
        }
        Item { width: 1; height: 4 }
    }

    Item {
        id: trailing
        width: 48
        height: 48
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        FadeThroughBox {
            anchors.fill: parent
            sourceComponent: item.provider.isUpdating === true ? progress : nothing
        }
        Component { id: nothing; Item {} }
        Component {
            id: progress
            BusyIndicator {
                objectName: "providerProgress"
                width: 32
                height: 32
                x: 8
                running: true
                Material.accent: Theme.primary
                Accessible.role: Accessible.ProgressBar
                Accessible.name: "updating"
            }
        }
    }
}
