// The signed-in user's orders: one card per order, one open at a time; pending orders count
// their payment window down and offer "立即付款" (the payment sheet) and "取消订单".
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Account

CommonScaffold {
    id: page
    objectName: "orderListPage"
    title: "订单记录"
    automaticallyImplyLeading: true

    readonly property OrderListState listModel: listState

    OrderListState { id: listState }

    function openPayment(tradeNo) {
        return Sheets.showModalBottomSheet(page, detailPage, { tradeNo: tradeNo })
    }
    function askCancel(tradeNo) {
        const request = DialogHost.showCommonDialog(cancelDialog, {})
        if (request)
            request.then(function (value) { listState.cancelAfterConfirm(tradeNo, value) })
        return request
    }

    Component { id: detailPage; OrderDetailPage {} }
    Component {
        id: cancelDialog
        AlertDialogBox {
            objectName: "cancelOrderDialog"
            property DialogRequest request
            title: "确认取消"
            Text {
                text: "确定要取消这个订单吗？"
                font: Theme.bodyMedium
                color: Theme.onSurfaceVariant
                Accessible.name: text
                Accessible.role: Accessible.StaticText
            }
            actions: [
                DialogButton { objectName: "keepButton"; text: "再想想"; onClicked: request.close(false) },
                DialogButton { objectName: "confirmCancelButton"; text: "确定取消"; onClicked: request.close(true) }
            ]
        }
    }

    Item {
        anchors.fill: parent

        BusyIndicator {
            anchors.centerIn: parent
            visible: listState.phase === "loading" && list.count === 0
            running: visible
            Accessible.name: "加载中"
            Accessible.role: Accessible.Indicator
        }
        Column {
            objectName: "failure"
            anchors.centerIn: parent
            visible: listState.phase === "failed"
            spacing: 12
            Text {
                objectName: "failureText"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, page.width - 32)
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                text: "加载失败: " + listState.errorText
                font: Theme.bodyLarge
                color: Theme.onSurface
                Accessible.name: text
                Accessible.role: Accessible.StaticText
            }
            DialogButton {
                objectName: "retryButton"
                anchors.horizontalCenter: parent.horizontalCenter
                filled: true
                text: "重试"
                onClicked: listState.loadOrders()
            }
        }
        EmptyPlaceholder {
            objectName: "emptyOrders"
            anchors.fill: parent
            visible: listState.phase === "empty"
            text: "暂无订单记录"
        }

        ListView {
            id: list
            objectName: "orderList"
            anchors.fill: parent
            anchors.margins: 12
            visible: listState.phase === "orders" || (listState.phase === "loading" && count > 0)
            model: listState.orders
            spacing: 8
            clip: true
            boundsBehavior: Flickable.DragOverBounds
            onDragEnded: if (contentY < -64) listState.loadOrders()
            ScrollBar.vertical: CommonScrollBar {}
            delegate: OrderCard { width: ListView.view.width }
        }
    }

    component Tile: Rectangle {
        property int icon
        width: 36
        height: 36
        radius: 8
        color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.1)
        Text {
            anchors.centerIn: parent
            font.family: Icons.family
            font.pixelSize: 20
            color: Theme.primary
            text: Icons.glyph(parent.icon)
        }
    }

    component Chip: Rectangle {
        property string label
        property color tint
        implicitWidth: chipText.implicitWidth + 16
        implicitHeight: chipText.implicitHeight + 6
        radius: 6
        color: Qt.rgba(tint.r, tint.g, tint.b, 0.1)
        Accessible.name: label
        Accessible.role: Accessible.StaticText
        Text {
            id: chipText
            anchors.centerIn: parent
            text: parent.label
            font: Theme.labelSmall
            color: parent.tint
        }
    }

    component OrderCard: Rectangle {
        id: card
        objectName: "order_" + model.tradeNo
        required property var model
        implicitHeight: header.height + (model.expanded ? details.implicitHeight + 13 : 0)
        height: implicitHeight
        radius: 12
        color: Theme.surfaceContainerHighest
        clip: true
        Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.InOutCubic } }

        Item {
            id: header
            objectName: "header"
            width: parent.width
            height: headerColumn.implicitHeight + 24
            Accessible.name: card.model.planName + " " + card.model.amount + " " + card.model.statusLabel
            Accessible.role: Accessible.Button
            Accessible.onPressAction: listState.toggle(card.model.tradeNo)
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: listState.toggle(card.model.tradeNo)
            }
            Column {
                id: headerColumn
                x: 12
                y: 12
                width: parent.width - 24
                spacing: 6
                Item {
                    width: parent.width
                    height: Math.max(planText.implicitHeight, amountText.implicitHeight)
                    Text {
                        id: planText
                        width: parent.width - amountText.implicitWidth - 12
                        text: card.model.planName
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font: Theme.titleMedium
                        color: Theme.onSurface
                    }
                    Text {
                        id: amountText
                        objectName: "amountText"
                        anchors.right: parent.right
                        text: card.model.amount
                        font: Theme.titleMedium
                        color: Theme.primary
                    }
                }
                Item {
                    width: parent.width
                    height: Math.max(createdText.implicitHeight, chips.implicitHeight)
                    Text {
                        id: createdText
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - chips.implicitWidth - 8
                        elide: Text.ElideRight
                        text: card.model.created
                        font: Theme.bodySmall
                        color: Theme.onSurfaceVariant
                    }
                    Row {
                        id: chips
                        anchors.right: parent.right
                        spacing: 6
                        Chip {
                            objectName: "countdownChip"
                            visible: card.model.pending && card.model.countdown !== ""
                            label: card.model.countdown
                            tint: Theme.error
                        }
                        Chip {
                            objectName: "statusChip"
                            label: card.model.statusLabel
                            tint: card.model.statusColor
                        }
                    }
                }
            }
        }

        Rectangle {
            y: header.height
            width: parent.width
            height: 1
            color: Theme.outlineVariant
            opacity: details.opacity
        }
        Column {
            id: details
            objectName: "details"
            x: 12
            y: header.height + 1 + 12
            width: parent.width - 24
            spacing: 8
            opacity: card.model.expanded ? 1 : 0
            visible: opacity > 0
            bottomPadding: 12
            Behavior on opacity { NumberAnimation { duration: 200 } }

            Row {
                objectName: "copyRow"
                spacing: 6
                Accessible.name: "订单号: " + card.model.tradeNo
                Accessible.role: Accessible.Button
                Accessible.onPressAction: listState.copyTradeNo(card.model.tradeNo)
                Text {
                    text: "订单号: " + card.model.tradeNo
                    font: Theme.bodyMedium
                    color: Theme.onSurface
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    font.family: Icons.family
                    font.pixelSize: 14
                    color: Theme.onSurfaceVariant
                    text: Icons.glyph(0xE190)
                }
                TapHandler { onTapped: listState.copyTradeNo(card.model.tradeNo) }
            }
            Pair { icon: 0xE1B3; label: "流量"; value: card.model.traffic }
            Pair { icon: 0xE481; label: "支付信息"; value: card.model.payment }
            Pair {
                icon: 0xE03A
                label: "订单时间"
                value: "创建: " + card.model.created + (card.model.paid !== "" ? "\n支付: " + card.model.paid : "")
            }
            Item { width: 1; height: 4; visible: card.model.pending }
            Row {
                visible: card.model.pending
                width: parent.width
                spacing: 12
                DialogButton {
                    objectName: "payButton"
                    width: (parent.width - 12) / 2
                    implicitHeight: 36
                    filled: true
                    font: Theme.labelMedium
                    text: "立即付款"
                    onClicked: page.openPayment(card.model.tradeNo)
                }
                DialogButton {
                    objectName: "cancelButton"
                    width: (parent.width - 12) / 2
                    implicitHeight: 36
                    font: Theme.labelMedium
                    text: "取消订单"
                    onClicked: page.askCancel(card.model.tradeNo)
                    Rectangle {
                        anchors.fill: parent
                        radius: 20
                        color: "transparent"
                        border.width: 1
                        border.color: Theme.outline
                    }
                }
            }
        }
    }

    component Pair: Row {
        property int icon
        property string label
        property string value
        spacing: 12
        Accessible.name: label + " " + value
        Accessible.role: Accessible.StaticText
        Tile { icon: parent.icon; anchors.verticalCenter: parent.verticalCenter }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            Text { text: label; font: Theme.labelMedium; color: Theme.onSurfaceVariant }
            Text { text: value; font: Theme.bodyMedium; color: Theme.onSurface }
        }
    }
}
