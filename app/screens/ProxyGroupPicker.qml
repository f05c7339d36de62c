// The group picker's sheet body: a centred wrap of chips, one per shown group, the current one
// selected; a chip moves the tabs to its group, stores it and closes the sheet.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Flickable {
    id: picker
    required property ProxiesModel proxies
    signal chosen(int index)
    objectName: "proxyGroupPicker"
    implicitHeight: flow.implicitHeight + 32
    contentHeight: flow.implicitHeight + 32
    clip: true

    Flow {
        id: flow
        x: 16
        y: 16
        width: picker.width - 32
        spacing: 8
        Repeater {
            model: picker.proxies.groupNames
            CommonCard {
                id: chip
                required property string modelData
                objectName: "groupChip_" + modelData
                width: chipText.implicitWidth + 24
                height: chipText.implicitHeight + 24
                selected: picker.proxies.currentGroupName === modelData
                Accessible.name: modelData
                Accessible.role: Accessible.Button
                pressAction: () => {
                    const index = picker.proxies.indexOfGroup(modelData)
                    if (index < 0)
                        return
                    picker.chosen(index)
                    picker.proxies.chooseGroup(modelData)
                    const route = PageFrame.nearestWith(picker, "isAppRoute")
                    if (route && route.close)
                        route.close(undefined)
                }
                Text {
                    id: chipText
                    x: 12
                    y: 12
                    text: chip.modelData
                    font: Theme.bodyMedium
                    color: Theme.onSurface
                }
            }
        }
    }
}
